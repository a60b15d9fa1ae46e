#pragma once
// An in-process server with the exam-entry routes over their real services and repositories on
// the test database. Administrators are stand-ins ("X-Test-User" names the caller, "X-Test-Codes"
// lists the permission codes he holds); participants go through the real participant guard.
//
// The token in force is the newest row of a table that every test process shares, so the tests
// that read or write "tokens" hold one advisory lock while their fixture lives.
#include <gtest/gtest.h>

#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "api/registrars.hpp"
#include "app/auth_fixture.hpp"
#include "component/db.hpp"
#include "db/db_env.hpp"
#include "domain/token.hpp"
#include "helper/token_helper.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "repository/token_repository.hpp"
#include "service/token_service.hpp"
#include "support/http_client.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::entrytest {

using authtest::code_of;
using authtest::data_of;
using authtest::field_text;
using authtest::message_of;
using authtest::sql_text;
using cbt::testing::HttpResponse;

// Serialises the test processes that use the shared tokens table.
class TokenTableLock {
 public:
  TokenTableLock() : conn_(component::connection_string(dbtest::db_conf())) {
    pqxx::nontransaction w(conn_);
    w.exec("SELECT pg_advisory_lock(1402)");
  }

 private:
  pqxx::connection conn_;
};

struct Options {
  bool token_lock = false;
};

class EntryServer {
 public:
  explicit EntryServer(Options o = {}) {
    if (o.token_lock) lock_ = std::make_unique<TokenTableLock>();
    db = component::Db(component::Pool::open(dbtest::pool_opts(4, 16)));
    repository::BigCacheOptions co;
    co.sweeper = false;
    cache = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.CacheGeneralRepository = cache;
    repo.TokenRepository = repository::NewTokenRepository(db);
    settings = std::make_shared<authtest::MemorySettingsHelper>();
    helper.SettingSingletonHelper = settings;
    helper.TokenHelper = helper::NewTokenHelper(repo);
    svc.TokenService = service::NewTokenService(repo, helper);

    guards = middleware::MakeGuards(svc, helper);
    http::Middleware user = [](http::Request& req, http::Response& res, const http::Next& next) {
      const std::string* id = req.header("X-Test-User");
      if (!id) {
        res.json(401, dto::NewErrResponse("unauthenticated"));
        return;
      }
      dto::UserData u;
      u.Id = *id;
      u.Role = "EVIL";
      req.ctx.set_value(dto::kUserKey, u);
      next();
    };
    api::Authz authz = [](const std::string& code) -> http::Middleware {
      return [code](http::Request& req, http::Response& res, const http::Next& next) {
        const std::string* held = req.header("X-Test-Codes");
        if (!held || ("," + *held + ",").find("," + code + ",") == std::string::npos) {
          res.json(403, dto::NewErrResponse("oops.., kamu tidak diizinkan untuk mengakses menu ini"));
          return;
        }
        next();
      };
    };
    auto& r = server.router();
    api::NewToken(r, svc, user, authz);
    port = server.start("127.0.0.1", "0");
  }
  ~EntryServer() { server.stop(); }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target,
                                   const cbt::testing::HeaderList& headers = {}, std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }
  // As an administrator holding `codes`.
  std::optional<HttpResponse> admin(std::string_view method, std::string_view target, const std::string& codes,
                                    std::string_view body = {}) {
    cbt::testing::HeaderList h{{"X-Test-User", "admin-1"}, {"X-Test-Codes", codes}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }

  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  std::shared_ptr<repository::BigCache> cache;
  std::shared_ptr<authtest::MemorySettingsHelper> settings;
  middleware::Guards guards;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;

 private:
  std::unique_ptr<TokenTableLock> lock_;
};

}  // namespace cbt::entrytest
