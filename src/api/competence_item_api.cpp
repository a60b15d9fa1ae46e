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

  // The path's id is set before validation; the generic json<> handler validates first, which
  // gives the same answers because Id carries no rule.
  r.put("/api/v1/competence-items/:id", {authenticateUser, authz("0009E")},
        json<dto::CompetenceItemReq>({}, [items](Context& ctx, dto::CompetenceItemReq& body, http::Request& req) {
          body.Id = req.param_or_empty("id");
          items->Update(ctx, body);
          return std::string();
        }));

  r.del("/api/v1/competence-items/:id", {authenticateUser, authz("0009F")},
        [items](http::Request& req, http::Response& res) {
          const std::string id = req.param_or_empty("id");
          if (id.empty()) {
            res.bare(400);
            return;
          }
          Context ctx = request_context(req, Spec{}.timeout);
          try {
            items->Delete(ctx, id);
          } catch (...) {
            answer_error(res, std::current_exception(), {});
            return;
          }
          answer_ok(res, std::string());
        });

  // No rules: unknown, empty or equal ids are the service's not-found answer.
  r.put("/api/v1/competence-items-switch", {authenticateUser, authz("0009E")},
        json<dto::CompetenceItemSwitchReq>({}, [items](Context& ctx, dto::CompetenceItemSwitchReq& req) {
          items->SwitchIndex(ctx, req.Src, req.Dst);
          return std::string();
        }));
}

}  // namespace cbt::api
