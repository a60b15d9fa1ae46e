// The participant login, the check of his session token and his logout.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/auth_peserta.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kSessionTimeout{30000};

}  // namespace

void NewAuthPeserta(Router& r, const Svc& s, const Mw& authenticatePeserta) {
  auto auth = s.AuthPesertaService;

  // The user agent always comes from the request header: a body cannot set it.
  r.post("/api/v1/token-peserta/generate", {},
         json<dto::AuthPesertaReq>(
             {kSessionTimeout, BindFail::Bare400, {&domain::ErrPesertaAuthPFailed}},
             [auth](Context& ctx, dto::AuthPesertaReq& body, http::Request& req) {
               const std::string* ua = req.header("User-Agent");
               body.UserAgent = ua ? *ua : std::string();
               return auth->Authenticate(ctx, body);
             }));

  r.get("/api/v1/token-peserta/validate", {authenticatePeserta}, [](http::Request& req, http::Response& res) {
    answer_ok(res, util::GetStudentValueInterface(req.ctx));
  });

  r.post("/api/v1/token-peserta/revoke", {authenticatePeserta},
         json<dto::RevokePesertaReq>({kSessionTimeout}, [auth](Context& ctx, dto::RevokePesertaReq& req) {
           auth->RevokeToken(ctx, req.Code);
           return std::string();
         }));
}

}  // namespace cbt::api
