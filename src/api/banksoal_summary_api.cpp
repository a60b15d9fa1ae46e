// Bank statistics: the page of banks with their stored statistics, one bank with its item
// statistics, the generation of a bank's statistics and its workbook.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/banksoal_summary.hpp"

namespace cbt::api {

// Registers four routes, whose handlers capture the shared service and pass it the request's
// values. The list route builds a query from the paging values and three filters, where an absent
// filter becomes an empty string; the other routes pass on only the id from the path. Generation
// gets 300 seconds and the workbook 60, while the list and the single bank keep the default of
// Spec. Generate's handler returns an empty string, so the statistics are fetched through the
// separate GET routes.
void NewBanksoalSummary(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto stats = s.BanksoalSummaryService;
  Spec listSpec;
  Spec generateSpec;
  generateSpec.timeout = std::chrono::seconds(300);
  Spec excelSpec;
  excelSpec.timeout = std::chrono::seconds(60);

  r.get("/api/v1/banksoal-summary", {authenticateUser, authz("0018A")},
        plain(listSpec, [stats](Context& ctx, http::Request& req) {
          dto::QueryBanksoal q;
          q.Paging = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          q.Code = req.query_or("code", "");
          q.AuthorID = req.query_or("authorId", "");
          q.MatpelID = req.query_or("matpelId", "");
          return stats->Index(ctx, q);
        }));

  r.get("/api/v1/banksoal-summary/:id/excel", {authenticateUser, authz("0018B")},
        by_id(excelSpec, [stats](Context& ctx, const std::string& id) { return stats->Excel(ctx, id); }));

  r.get("/api/v1/banksoal-summary/:id", {authenticateUser, authz("0018B")},
        by_id(listSpec, [stats](Context& ctx, const std::string& id) { return stats->Show(ctx, id); }));

  r.post("/api/v1/banksoal-summary/:id", {authenticateUser, authz("0018C")},
         by_id(generateSpec, [stats](Context& ctx, const std::string& id) {
           stats->Generate(ctx, id);
           return std::string();
         }));
}

}  // namespace cbt::api
