// Administrator sign-in, token check and sign-out, and the exam client's secret test.
#include <chrono>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/auth.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kSignInTimeout{30000};

// Piece 1 of "Authorization" split at every single space, as the guards take it.
bool token_of(const http::Request& req, std::string& out) {
  // "Bearer abc def" gives "abc". Without a space the result is false, while two spaces in a row
  // give true with an empty token.
  const std::string* h = req.header("Authorization");
  if (!h) return false;
  std::string_view v(*h);
  auto first = v.find(' ');
  if (first == std::string_view::npos) return false;
  auto rest = v.substr(first + 1);
  // With no second space, find returns npos and substr takes the whole rest.
  out = std::string(rest.substr(0, rest.find(' ')));
  return true;
}

}  // namespace

void NewAuth(Router& r, const Svc& s, const Mw& authenticateUser, const Mw& authenticateBrowser) {
  auto auth = s.AuthService;

  // The guard does the whole check; a request that reaches the handler gets a bare 200.
  r.get("/api/v1/token-browser/validate", {authenticateBrowser},
        [](http::Request&, http::Response& res) { res.bare(200); });

  r.post("/api/v1/token/generate", {},
         json<dto::AuthReq>({kSignInTimeout, BindFail::Bare400, {&domain::ErrUserNotFound}},
                            [auth](Context& ctx, dto::AuthReq& req) { return auth->Authenticate(ctx, req); }));

  r.get("/api/v1/token/validate", {authenticateUser}, [](http::Request& req, http::Response& res) {
    // Answers with the user held in the request's context, without calling the service.
    answer_ok(res, util::GetUserValueInterface(req.ctx));
  });

  r.get("/api/v1/token/revoke", {authenticateUser}, [auth](http::Request& req, http::Response& res) {
    std::string token;
    // RevokeToken needs the token's text, so it is read from the header again here, after the
    // guard.
    if (!token_of(req, token)) {
      res.bare(401);
      return;
    }
    try {
      auth->RevokeToken(req.ctx, token);
    } catch (...) {
      // A failed revocation is answered here and returns, so the success answer below is not sent
      // as well.
      answer_error(res, std::current_exception(), {});
      return;
    }
    answer_ok(res, std::string());
  });
}

}  // namespace cbt::api
