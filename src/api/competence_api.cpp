// Competences: the short list, the full list with items, create, detail, change, delete and the
// import of one competence with its items from a workbook.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/competence.hpp"

namespace cbt::api {
namespace {
constexpr std::chrono::milliseconds kImportTimeout{60000};
}  // namespace

void NewCompetence(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto competences = s.CompetenceService;
  if (!competences) return;  // not built in this release: no routes rather than routes that cannot answer

  r.get("/api/v1/competences-select", {authenticateUser},
        plain({}, [competences](Context& ctx, http::Request&) { return competences->Select(ctx); }));

  r.get("/api/v1/competences", {authenticateUser, authz("0009A")},
        plain({}, [competences](Context& ctx, http::Request&) { return competences->Index(ctx); }));

  r.post("/api/v1/competences", {authenticateUser, authz("0009B")},
         json<dto::CompetenceReq>({}, [competences](Context& ctx, dto::CompetenceReq& req) {
           req.Id.clear();
           competences->Store(ctx, req);
           return std::string();
         }));

  r.get("/api/v1/competences/:id", {authenticateUser},
        plain({}, [competences](Context& ctx, http::Request& req) {
          return competences->Show(ctx, req.param_or_empty("id"));
        }));

  r.put("/api/v1/competences/:id", {authenticateUser, authz("0009G")},
        json<dto::CompetenceReq>({}, [competences](Context& ctx, dto::CompetenceReq& body, http::Request& req) {
          body.Id = req.param_or_empty("id");
          competences->Update(ctx, body);
          return std::string();
        }));

  r.del("/api/v1/competences/:id", {authenticateUser, authz("0009C")},
        [competences](http::Request& req, http::Response& res) {
          const std::string id = req.param_or_empty("id");
          if (id.empty()) {
            res.bare(400);
            return;
          }
          Context ctx = request_context(req, Spec{}.timeout);
          try {
            competences->Delete(ctx, id);
          } catch (...) {
            answer_error(res, std::current_exception(), {});
            return;
          }
          answer_ok(res, std::string());
        });

  // The upload is read where the server streamed it (a folder of this request only, removed
  // afterwards) rather than under the client's file name in the shared temporary folder.
  r.post("/api/v1/competences/upload-master", {authenticateUser, authz("0009B")},
         upload("master", {kImportTimeout}, [competences](Context& ctx, const http::UploadedFile& file) {
           competences->StoreFromExcel(ctx, file.path);
           return std::string();
         }));
}

}  // namespace cbt::api
