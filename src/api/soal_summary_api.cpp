// Item analysis of a question bank: POST "/api/v1/soal-summary/:id" recomputes and stores the
// statistics of every answered question of the bank.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/soal_summary.hpp"

namespace cbt::api {

void NewSoalSummary(Router& r, const Svc& s, const Mw& authenticateUser) {
  auto summaries = s.SoalSummaryService;
  Spec spec;
  spec.timeout = std::chrono::seconds(300);
  // Any signed-in administrator may start it; no permission code guards it.
  r.post("/api/v1/soal-summary/:id", {authenticateUser},
         plain(spec, [summaries](Context& ctx, http::Request& req) {
           summaries->Generate(ctx, req.param_or_empty("id"));
           return std::string();
         }));
}

}  // namespace cbt::api
