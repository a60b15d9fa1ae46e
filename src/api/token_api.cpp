// Exam tokens for administrators: the list, a new token and the revocation of one.
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/token.hpp"

namespace cbt::api {

void NewToken(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  // Copied so that the handlers can hold it after this function has returned.
  auto tokens = s.TokenService;

  r.get("/api/v1/tokens", {authenticateUser, authz("0012A")},
        plain({}, [tokens](Context& ctx, http::Request&) { return tokens->Index(ctx); }));

  r.post("/api/v1/tokens", {authenticateUser, authz("0012B")}, plain({}, [tokens](Context& ctx, http::Request&) {
           // The answer carries an empty text and not the new token; tokens are read through the
           // list route.
           tokens->Generate(ctx);
           return std::string();
         }));

  // Revoking asks for the same permission code as generating, so whoever may do one may do the
  // other.
  r.post("/api/v1/tokens/:id/revoke", {authenticateUser, authz("0012B")},
         by_id({}, [tokens](Context& ctx, const std::string& id) {
           tokens->Revoke(ctx, id);
           return std::string();
         }));
}

}  // namespace cbt::api
