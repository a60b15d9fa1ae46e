// Administrator accounts: lists, create, change, delete and the workbook import.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/auth.hpp"
#include "util/strings.hpp"

namespace cbt::api {
namespace {

// One minute for the workbook import; the other routes here run with the default timeout of Spec.
constexpr std::chrono::milliseconds kImportTimeout{60000};

using util::Join;

}  // namespace

void NewUser(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto users = s.UserService;

  // No permission code here: any administrator who is signed in may read this list, while the full
  // list below needs one.
  r.get("/api/v1/users-select", {authenticateUser},
        plain({}, [users](Context& ctx, http::Request&) { return users->Select(ctx); }));

  // The own profile: not validated; id and role are always the caller's.
  r.put("/api/v1/users-me", {authenticateUser}, [users](http::Request& req, http::Response& res) {
    dto::UserReq body;
    if (!bind_body(req, body)) {
      answer_bind_failure(res, BindFail::Bare400);
      return;
    }
    Context ctx = request_context(req, Spec{}.timeout);
    // The caller's identity is read out of the request context, so the context has to be built
    // first.
    const auto me = util::GetUserValueInterface(ctx);
    // Set after binding, so that an id or a role sent in the body is overwritten. Moving these two
    // lines above bind_body would let a caller edit another account or change his own role.
    body.Id = me.Id;
    body.Role = me.Role;
    try {
      users->UpdateOwn(ctx, body);
    } catch (...) {
      answer_error(res, std::current_exception(), {});
      return;
    }
    answer_ok(res, std::string());
  });

  r.get("/api/v1/users", {authenticateUser, authz("0007A")},
        plain({}, [users](Context& ctx, http::Request&) { return users->Index(ctx); }));

  r.post("/api/v1/users", {authenticateUser, authz("0007B")},
         json<dto::UserCreateReq>({}, [users](Context& ctx, dto::UserCreateReq& req) {
           // The create body has a type of its own with its own rules; to_req turns it into the
           // request that Store takes.
           users->Store(ctx, req.to_req());
           return std::string();
         }));

  r.del("/api/v1/users/:id", {authenticateUser, authz("0007C")}, by_id({}, [users](Context& ctx, const std::string& id) {
    users->Delete(ctx, id);
    return std::string();
  }));

  r.post("/api/v1/users-delete", {authenticateUser, authz("0007C")},
         json<dto::UserDeleteReq>({}, [users](Context& ctx, dto::UserDeleteReq& req) {
           // Delete takes one text, so the list of ids is joined into one; the single delete above
           // passes its id to the same method.
           users->Delete(ctx, Join(req.Id));
           return std::string();
         }));

  r.put("/api/v1/users/:id", {authenticateUser, authz("0007D")}, [users](http::Request& req, http::Response& res) {
    const std::string id = req.param_or_empty("id");
    dto::UserReq body;
    // The id is tested first, so with an empty one the body is not even read; both cases answer a
    // bare 400.
    if (id.empty() || !bind_body(req, body)) {
      res.bare(400);
      return;
    }
    // This handler binds the body itself, so the rules are run here by hand, and a body that
    // breaks one is answered before the service is reached.
    if (auto fm = util::ValidateCheck(body); !fm.empty()) {
      answer_validation(res, fm);
      return;
    }
    // The path names the account to change; an id in the body has no effect.
    body.Id = id;
    Context ctx = request_context(req, Spec{}.timeout);
    try {
      users->Update(ctx, body);
    } catch (...) {
      answer_error(res, std::current_exception(), {});
      return;
    }
    answer_ok(res, std::string());
  });

  // The workbook is read where the server streamed it (a folder of this request only, removed
  // afterwards): it holds clear passwords, so no copy of it stays behind.
  r.post("/api/v1/users-master", {authenticateUser, authz("0007B")},
         upload("master", {kImportTimeout}, [users](Context& ctx, const http::UploadedFile& file) {
           users->StoreFromExcel(ctx, file.path);
           return std::string();
         }));
}

}  // namespace cbt::api
