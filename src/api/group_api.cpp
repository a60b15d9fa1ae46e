// Groups: the flat select list, the two-level tree, creation, deletion and renaming.
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/group.hpp"

namespace cbt::api {

// Connects the group routes to the group service, or registers none when that service is absent.
// The select list asks only for a logged-in user, while the tree and each change also need their
// own permission. The id never comes from the body: creation clears it and renaming takes it from
// the path.
void NewGroup(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto groups = s.GroupService;
  if (!groups) return;

  r.get("/api/v1/groups-select", {authenticateUser},
        plain({}, [groups](Context& ctx, http::Request&) { return groups->Select(ctx); }));

  r.get("/api/v1/groups", {authenticateUser, authz("0004A")},
        plain({}, [groups](Context& ctx, http::Request&) { return groups->Index(ctx); }));

  r.post("/api/v1/groups", {authenticateUser, authz("0004B")},
         json<dto::GroupReq>({}, [groups](Context& ctx, dto::GroupReq& req) {
           // Must come before Store, which would otherwise receive the client's id.
           req.Id.clear();
           groups->Store(ctx, req);
           return std::string();
         }));

  r.del("/api/v1/groups/:id", {authenticateUser, authz("0004C")},
        by_id({}, [groups](Context& ctx, const std::string& id) {
          groups->Delete(ctx, id);
          return std::string();
        }));

  r.put("/api/v1/groups/:id", {authenticateUser, authz("0004D")},
        json<dto::GroupReq>({}, [groups](Context& ctx, dto::GroupReq& body, http::Request& req) {
          // With /groups/7 and a body naming 9, Update receives 7.
          body.Id = req.param_or_empty("id");
          groups->Update(ctx, body);
          return std::string();
        }));
}

}  // namespace cbt::api
