// Exam events: the short and full lists, create, change, delete, and the student cards of an event.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/event_service.hpp"

namespace cbt::api {
namespace {
// Connects the event routes to the event service, which every handler captures; without that
// service no route is registered. Changes answer with an empty string, reads with what the service
// returns. The select list needs only a logged-in user, the other routes a permission of their own
// as well.
constexpr std::chrono::milliseconds kCardsTimeout{35000};
}  // namespace

void NewEventUjian(Router& r, const Svc& svc, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto s = svc.EventService;
  if (!s) return;

  r.get("/api/v1/events-select", {authenticateUser},
        plain({}, [s](Context& ctx, http::Request&) { return s->Select(ctx); }));

  r.get("/api/v1/events", {authenticateUser, authz("0021A")},
        plain({}, [s](Context& ctx, http::Request&) { return s->Index(ctx); }));

  r.post("/api/v1/events", {authenticateUser, authz("0021B")},
         json<dto::EventUjianReq>({}, [s](Context& ctx, dto::EventUjianReq& b) {
           // An id sent in the body never reaches Store.
           b.Id.clear();
           s->Store(ctx, b);
           return std::string();
         }));

  r.put("/api/v1/events/:id", {authenticateUser, authz("0021C")},
        json<dto::EventUjianReq>({}, [s](Context& ctx, dto::EventUjianReq& b, http::Request& req) {
          // The path decides which event is changed, overriding an id in the body.
          b.Id = req.param_or_empty("id");
          s->Update(ctx, b);
          return std::string();
        }));

  r.del("/api/v1/events/:id", {authenticateUser, authz("0021D")},
        by_id({}, [s](Context& ctx, const std::string& id) {
          s->Delete(ctx, id);
          return std::string();
        }));

  r.get("/api/v1/events/:id/student-cards", {authenticateUser, authz("0021F")},
        plain({kCardsTimeout}, [s](Context& ctx, http::Request& req) {
          dto::QueryPeserta q;
          // Assigns only the paging base of the query, leaving its filter fields untouched.
          static_cast<dto::PaginationReq&>(q) =
              dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          // The list is set only for a non-empty value, since {""} would be a list of one empty
          // id, not an empty list.
          if (auto v = req.query_or("groupId", ""); !v.empty()) q.GroupId = {v};
          if (auto v = req.query_or("jurusanId", ""); !v.empty()) q.JurusanId = {v};
          q.RoomId = req.query_or("roomId", "");
          return s->StudentCard(ctx, req.param_or_empty("id"), q);
        }));
}

}  // namespace cbt::api
