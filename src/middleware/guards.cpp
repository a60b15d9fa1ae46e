#include "middleware/guards.hpp"

#include <optional>
#include <string_view>

#include "domain/auth.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/setting.hpp"
#include "dto/response.hpp"
#include "util/crypto.hpp"

namespace cbt::middleware {
namespace {

constexpr const char* kUnauthenticated = "unauthenticated";
constexpr const char* kUserUnresolved = "error when solve user credential";
constexpr const char* kPesertaExpired = "[CD:41] Waktu login telah berakhir, silakan login kembali";

// The second piece of "Authorization" split at every single space (the scheme word is never
// looked at); nullopt when there are fewer than two pieces. A missing header is one empty piece.
std::optional<std::string> credential(const http::Request& req) {
  const std::string* h = req.header("Authorization");
  if (!h) return std::nullopt;
  std::string_view v(*h);
  auto first = v.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = v.substr(first + 1);
  auto second = rest.find(' ');
  return std::string(rest.substr(0, second));
}

bool all_empty(const dto::PesertaData& p) {
  return p.Id.empty() && p.Name.empty() && p.NoUjian.empty() && p.Ava.empty() && p.Status == 0;
}

}  // namespace

Guards MakeGuards(const container::Service& service, const container::Helper& helper) {
  Guards g;
  const auto auth = service.AuthService;
  const auto peserta = service.AuthPesertaService;
  const auto settings = helper.SettingSingletonHelper;

  g.AuthenticateUser = [auth](http::Request& req, http::Response& res, const http::Next& next) {
    auto token = credential(req);
    if (!token) {
      res.json(401, dto::NewErrResponse(kUnauthenticated));
      return;
    }
    dto::UserData user;
    if (auth) user = auth->ValidateToken(req.ctx, *token);
    if (user.Id.empty()) {
      res.json(400, dto::NewErrResponse(kUserUnresolved));
      return;
    }
    req.ctx.set_sender("user:" + user.Id);
    req.ctx.set_value(dto::kUserKey, std::move(user));
    next();
  };

  // The session check answers from the general cache first (one digest, one lookup) and reads the
  // participants table only on a miss; a process built without it knows no participant.
  g.AuthenticatePeserta = [peserta](http::Request& req, http::Response& res, const http::Next& next) {
    auto token = credential(req);
    if (!token) {
      res.json(401, dto::NewErrResponse(kPesertaExpired));
      return;
    }
    dto::PesertaData p;
    if (peserta) p = peserta->ValidateToken(req.ctx, *token);
    if (all_empty(p)) {
      res.json(400, dto::NewErrResponse(kPesertaExpired));
      return;
    }
    req.ctx.set_sender("peserta:" + p.Id);
    req.ctx.set_value(dto::kPesertaKey, std::move(p));
    next();
  };

  g.AuthenticateBrowser = [settings](http::Request& req, http::Response& res, const http::Next& next) {
    auto secret = credential(req);
    if (!secret || !settings) {
      res.bare(401);
      return;
    }
    const std::string expected = settings->Get(req.ctx, "SECRET_QORV_BROWSER");
    // Digests of equal length, compared in constant time: the timing tells neither where the
    // texts differ nor how long the secret is.
    if (expected.empty() || !util::ConstantTimeEquals(util::GetHash(expected), util::GetHash(*secret))) {
      res.bare(401);
      return;
    }
    next();
  };

  g.AuthorizationCheck = [auth](const std::string& code) -> http::Middleware {
    return [auth, code](http::Request& req, http::Response& res, const http::Next& next) {
      const auto* user = req.ctx.value_as<dto::UserData>(dto::kUserKey);
      if (!user) {
        res.json(401, dto::NewErrResponse(kUnauthenticated));
        return;
      }
      try {
        if (!auth) throw domain::ErrMenuForbidden;
        auth->AuthorizationCheck(req.ctx, user->Role, code);
      } catch (const std::exception& e) {
        res.json(403, dto::NewErrResponse(e.what()));
        return;
      }
      next();
    };
  };
  return g;
}

}  // namespace cbt::middleware
