// Competence items: add, change, delete and exchange the places of two.
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/competence_item_service.hpp"

namespace cbt::api {

void NewCompetenceItem(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto items = s.CompetenceItemService;
  if (!items) return;  // not built in this release: no routes rather than routes that cannot answer

  r.post("/api/v1/competence-items", {authenticateUser, authz("0009D")},
         json<dto::CompetenceItemReq>({}, [items](Context& ctx, dto::CompetenceItemReq& req) {
           req.Id.clear();
           items->Store(ctx, req);
           return std::string();
         }));

  // Id carries no rule, so validating before the path's id is set gives the same answers.
  r.put("/api/v1/competence-items/:id", {authenticateUser, authz("0009E")},
        json<dto::CompetenceItemReq>({}, [items](Context& ctx, dto::CompetenceItemReq& body, http::Request& req) {
          body.Id = req.param_or_empty("id");
          items->Update(ctx, body);
          return std::string();
        }));

  r.del("/api/v1/competence-items/:id", {authenticateUser, authz("0009F")},
        by_id({}, [items](Context& ctx, const std::string& id) {
          items->Delete(ctx, id);
          return std::string();
        }));

  // No rules: unknown, empty or equal ids are the service's not-found answer.
  r.put("/api/v1/competence-items-switch", {authenticateUser, authz("0009E")},
        json<dto::CompetenceItemSwitchReq>({}, [items](Context& ctx, dto::CompetenceItemSwitchReq& req) {
          items->SwitchIndex(ctx, req.Src, req.Dst);
          return std::string();
        }));
}

}  // namespace cbt::api
