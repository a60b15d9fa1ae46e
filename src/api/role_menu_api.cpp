// Listing and replacing the permission codes of the roles.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/auth.hpp"

namespace cbt::api {

void NewRoleMenu(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  // The pointer is copied once at registration, so the container must already hold the service by
  // then.
  auto roleMenus = s.RoleMenuService;
  r.get("/api/v1/role-menus", {authenticateUser, authz("0003A")},
        plain({}, [roleMenus](Context& ctx, http::Request&) { return roleMenus->Index(ctx); }));
  // Replacing codes needs 0003B, separate from the 0003A that guards the list, so a role can be
  // allowed to read without being allowed to change.
  r.post("/api/v1/role-menus", {authenticateUser, authz("0003B")},
         json<dto::RoleMenuData>({}, [roleMenus](Context& ctx, dto::RoleMenuData& req) {
           roleMenus->Store(ctx, req);
           return std::string();
         }));
}

}  // namespace cbt::api
