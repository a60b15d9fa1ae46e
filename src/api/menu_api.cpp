// The menu list of the permission screen.
#include <chrono>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/auth.hpp"

namespace cbt::api {

void NewMenu(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto menus = s.MenuService;
  r.get("/api/v1/menus", {authenticateUser, authz("0002A")},
        plain({}, [menus](Context& ctx, http::Request&) { return menus->Index(ctx); }));
}

}  // namespace cbt::api
