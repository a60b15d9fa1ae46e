// The participants' ledger: the paged list and the workbook in two layouts.
#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/ledger_peserta.hpp"

namespace cbt::api {
namespace {

dto::QueryPeserta ParseQuery(const http::Request& req) {
  dto::QueryPeserta q;
  // A missing or empty parameter leaves the filter at its default instead of filtering by an empty
  // id. The text is not split at commas: "a,b" stays one value.
  if (auto g = req.query_or("groupId", ""); !g.empty()) q.GroupId = {g};
  if (auto j = req.query_or("jurusanId", ""); !j.empty()) q.JurusanId = {j};
  q.EventId = req.query_or("eventId", "");
  return q;
}

}  // namespace

void NewLedgerPeserta(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto svc = s.LedgerPesertaService;
  const std::vector<Mw> guard{authenticateUser, authz("0019A")};

  r.get("/api/v1/ledger-pesertas", guard, plain({}, [svc](Context& ctx, http::Request& req) {
          dto::QueryPeserta q = ParseQuery(req);
          // The cast assigns only the paging part of q, so the filters ParseQuery has just set are
          // kept.
          static_cast<dto::PaginationReq&>(q) =
              dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          return svc->Index(ctx, std::move(q));
        }));
  // The workbook reads every matching participant: no paging.
  r.get("/api/v1/ledger-pesertas/excel", guard, plain({}, [svc](Context& ctx, http::Request& req) {
          dto::QueryPeserta q = ParseQuery(req);
          // Set explicitly, so page and perPage in the request have no effect on the workbook. A
          // missing code reaches the service as "".
          q.Page = 0;
          q.PerPage = 0;
          return svc->Excel(ctx, req.query_or("code", ""), std::move(q));
        }));
}

}  // namespace cbt::api
