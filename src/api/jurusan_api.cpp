// Majors: the selection list, create, delete and change. Note the permission codes: "0006C" guards
// the delete and "0006D" the change.
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/jurusan.hpp"

namespace cbt::api {

void NewJurusan(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto jurusans = s.JurusanService;

  r.get("/api/v1/jurusans-select", {authenticateUser},
        plain({}, [jurusans](Context& ctx, http::Request&) { return jurusans->Select(ctx); }));

  r.post("/api/v1/jurusans", {authenticateUser, authz("0006B")},
         json<dto::JurusanReq>({}, [jurusans](Context& ctx, dto::JurusanReq& req) {
           jurusans->Store(ctx, req);
           return std::string();
         }));

  // One identifier only: "a,b" is looked up as it is and names no major.
  r.del("/api/v1/jurusans/:id", {authenticateUser, authz("0006C")},
        plain({}, [jurusans](Context& ctx, http::Request& req) {
          jurusans->Delete(ctx, req.param_or_empty("id"));
          return std::string();
        }));

  // The id comes from the path only, once the body passed validation.
  r.put("/api/v1/jurusans/:id", {authenticateUser, authz("0006D")},
        json<dto::JurusanReq>({}, [jurusans](Context& ctx, dto::JurusanReq& body, http::Request& req) {
          body.Id = req.param_or_empty("id");
          jurusans->Update(ctx, body);
          return std::string();
        }));
}

}  // namespace cbt::api
