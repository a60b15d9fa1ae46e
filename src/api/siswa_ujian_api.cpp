// The administrators' attempts of a schedule: the page, the forced finish and the reset.
#include "api/handler.hpp"
#include "api/query_values.hpp"
#include "api/registrars.hpp"
#include "domain/siswa_ujian_service.hpp"

namespace cbt::api {

void NewSiswaUjian(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto svc = s.SiswaUjianService;

  r.get("/api/v1/siswa-ujians", {authenticateUser, authz("0014A")},
        plain({}, [svc](Context& ctx, http::Request& req) {
          dto::QuerySiswaUjian q;
          q.Pagination = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          // Absent or empty: any state; a text that is not a number reads as 0 (enrolled).
          const std::string* status = req.query_value("status");
          q.Status = !status || status->empty() ? -1 : query_number(req, "status").value_or(0);
          if (auto g = req.query_or("group_id", ""); !g.empty()) q.GroupId = {g};
          q.JadwalId = req.query_or("jadwal_id", "");
          q.Peserta = req.query_or("peserta", "");
          return svc->Index(ctx, std::move(q));
        }));

  // An empty list is refused like a body that cannot be bound.
  auto ids_route = [svc](void (domain::SiswaUjianService::*op)(const Context&, const std::vector<std::string>&)) {
    return [svc, op](http::Request& req, http::Response& res) {
      dto::SiswaUjianIds body;
      if (!bind_body(req, body) || body.Id.empty()) {
        answer_bind_failure(res, BindFail::Bare400);
        return;
      }
      Context ctx = request_context(req, Spec{}.timeout);
      try {
        ((*svc).*op)(ctx, body.Id);
        answer_ok(res, std::string());
      } catch (...) {
        answer_error(res, std::current_exception(), {});
      }
    };
  };
  r.post("/api/v1/siswa-ujians-finish", {authenticateUser, authz("0014C")},
         ids_route(&domain::SiswaUjianService::Finish));
  r.post("/api/v1/siswa-ujians-reset", {authenticateUser, authz("0014B")},
         ids_route(&domain::SiswaUjianService::Reset));
}

}  // namespace cbt::api
