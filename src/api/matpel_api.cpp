// Subjects: the selection and full lists, create, change, delete and the workbook import.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/matpel.hpp"
#include "util/strings.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kImportTimeout{60000};

using util::Join;

}  // namespace

void NewMatpel(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto matpels = s.MatpelService;

  r.get("/api/v1/matpels-select", {authenticateUser},
        plain({}, [matpels](Context& ctx, http::Request&) { return matpels->Select(ctx); }));

  r.get("/api/v1/matpels", {authenticateUser, authz("0005A")},
        plain({}, [matpels](Context& ctx, http::Request&) { return matpels->Index(ctx); }));

  r.post("/api/v1/matpels", {authenticateUser, authz("0005B")},
         json<dto::MatpelReq>({}, [matpels](Context& ctx, dto::MatpelReq& req) {
           matpels->Store(ctx, req);
           return std::string();
         }));

  // The id comes from the path only, once the body passed validation.
  r.put("/api/v1/matpels/:id", {authenticateUser, authz("0005C")},
        json<dto::MatpelReq>({}, [matpels](Context& ctx, dto::MatpelReq& body, http::Request& req) {
          body.Id = req.param_or_empty("id");
          matpels->Update(ctx, body);
          return std::string();
        }));

  // The segment goes to the service as it is: "a,b" deletes both.
  r.del("/api/v1/matpels/:id", {authenticateUser, authz("0005D")}, by_id({}, [matpels](Context& ctx, const std::string& id) {
    matpels->Delete(ctx, id);
    return std::string();
  }));

  r.post("/api/v1/matpels-delete", {authenticateUser, authz("0005D")},
         json<dto::MatpelDeleteReq>({}, [matpels](Context& ctx, dto::MatpelDeleteReq& req) {
           matpels->Delete(ctx, Join(req.Id));
           return std::string();
         }));

  // The upload is read where the server streamed it (a folder of this request only, removed
  // afterwards), under the client's file name reduced to its last path element.
  r.post("/api/v1/matpels-master", {authenticateUser, authz("0005E")},
         upload("master", {kImportTimeout}, [matpels](Context& ctx, const http::UploadedFile& file) {
           matpels->StoreFromExcel(ctx, file.path);
           return std::string();
         }));
}

}  // namespace cbt::api
