// Hand correction over HTTP: the queue, a page of answers, hand points, the AI's opinion and the
// scanned answer papers.
#include "api/handler.hpp"
#include "api/query_values.hpp"
#include "api/registrars.hpp"
#include "domain/evaluation.hpp"

namespace cbt::api {

void NewEvaluation(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto svc = s.EvaluationService;
  const Spec quick{std::chrono::seconds(30)};
  const Spec papers{std::chrono::seconds(300)};

  r.get("/api/v1/evaluations", {authenticateUser, authz("0016A")}, plain(quick, [svc](Context& ctx, http::Request& req) {
          // Essays unless told otherwise; a value that is not a number asks for type 0.
          const std::string* ts = req.query_value("ts");
          const std::int64_t tipe = !ts || ts->empty() ? 2 : query_number(req, "ts").value_or(0);
          return svc->Index(ctx, tipe);
        }));

  r.get("/api/v1/evaluations/:id", {authenticateUser, authz("0016C")},
        plain(quick, [svc](Context& ctx, http::Request& req) {
          dto::QueryAnswer q;
          q.BkId = req.param_or_empty("id");
          q.Paging = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          q.Qt = query_number(req, "qt").value_or(0);
          return svc->Answers(ctx, q);
        }));

  r.post("/api/v1/evaluations", {authenticateUser, authz("0016B")},
         json<dto::EvaluationReq>(quick, [svc](Context& ctx, dto::EvaluationReq& body) {
           svc->Store(ctx, body);
           return std::string();
         }));

  r.get("/api/v1/evaluations/:id/ai-check", {authenticateUser, authz("0016B")},
        by_id(quick, [svc](Context& ctx, const std::string& id) { return svc->AiCheck(ctx, id); }));

  // The zip is read where the server streamed it (a folder of this request only, removed once
  // the handler returns), never under the client's file name.
  r.post("/api/v1/evaluations/:id/answer-paper", {authenticateUser, authz("0016B")},
         upload("master", papers, [svc](Context& ctx, const http::UploadedFile& file, http::Request& req) {
           return svc->StorePaper(ctx, req.param_or_empty("id"), file.path);
         }));

  r.post("/api/v1/evaluations/:id/code-paper", {authenticateUser, authz("0016B")},
         json<dto::EvaluationCodeReq>(papers, [svc](Context& ctx, dto::EvaluationCodeReq& body, http::Request& req) {
           svc->StorePaperCode(ctx, req.param_or_empty("id"), body.Code);
           return std::string();
         }));
}

}  // namespace cbt::api
