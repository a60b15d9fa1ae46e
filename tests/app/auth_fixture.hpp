#pragma once
// An in-process server with the sign-in, account, menu and role-permission routes over their
// real services, repositories on the test database and the real guards. Accounts and roles made
// through it carry names unique to the test process (the test binaries share one database) and
// are removed again when it goes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/registrars.hpp"
#include "component/db.hpp"
#include "component/sql.hpp"
#include "db/db_env.hpp"
#include "domain/auth.hpp"
#include "domain/setting.hpp"
#include "domain/user.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/access_token_repository.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/menu_repository.hpp"
#include "repository/role_menu_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/auth_service.hpp"
#include "service/menu_service.hpp"
#include "service/role_menu_service.hpp"
#include "service/user_service.hpp"
#include "support/http_client.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::authtest {

using cbt::testing::HttpResponse;

// The settings copy in memory (the exam-client secret).
class MemorySettingsHelper : public domain::SettingSingletonHelper {
 public:
  std::string Get(const Context&, const std::string& code) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(code);
    return it == values_.end() ? "" : it->second;
  }
  void Load(const Context&) override {}
  void Reload(const Context&, const std::string&) override {}
  void put(const std::string& code, const std::string& value) {
    std::lock_guard<std::mutex> l(mu_);
    values_[code] = value;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A text[] literal of the ids, for "= ANY(...)" in a test's clean-up statements.
inline std::string sql_text_array(const std::vector<std::string>& ids) {
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + sql_text(ids[i]);
  return out + "]::text[]";
}

// The parsed envelope of an answer (null when the body is not JSON).
inline boost::json::value body_json(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v ? *v : boost::json::value(nullptr);
}
inline std::string field_text(const boost::json::value& v, std::string_view key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "<none>";
  return std::string(v.at(key).get_string());
}
inline std::string code_of(const HttpResponse& r) { return field_text(body_json(r), "code"); }
inline std::string message_of(const HttpResponse& r) { return field_text(body_json(r), "message"); }
inline boost::json::value data_of(const HttpResponse& r) {
  auto v = body_json(r);
  return v.is_object() && v.as_object().contains("data") ? v.at("data") : boost::json::value(nullptr);
}

// One statement on the test database: the rows as lines, fields split by '|', NULL as "".
inline std::string rows_text(const component::Db& db, const std::string& text) {
  auto r = db.on(Context::background()).query(component::sql(text));
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i) out += '\n';
    for (std::size_t c = 0; c < r[i].size(); ++c) {
      if (c) out += '|';
      if (!r[i][c].is_null()) out += r[i][c].c_str();
    }
  }
  return out;
}

// A new administrator of `role` (password "rahasia-123"), stored and signed in over `call`, the
// fixture's request function; answers the account id and the raw token.
struct SignedInAdmin {
  std::string id, token;
};
template <class Call>
SignedInAdmin sign_in_new_admin(domain::UserRepository& users, Call&& call, const std::string& role,
                                const std::string& name, const std::string& email_prefix) {
  domain::User u;
  u.Id = util::NewUUID();
  u.Name = name;
  u.Email = dbtest::uniq(email_prefix) + "@sekolah.test";
  u.Password = util::HashPassword("rahasia-123", 4);
  u.Role = role;
  u.CreatedAt = NullTime(Time{timeutil::now_us()});
  users.Save(Context::background(), u);
  auto r = call("POST", "/api/v1/token/generate", cbt::testing::HeaderList{{"Content-Type", "application/json"}},
                json::to_json(dto::AuthReq{u.Email, "rahasia-123"}));
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  return {u.Id, r ? field_text(data_of(*r), "token") : ""};
}


class AuthServer {
 public:
  AuthServer() {
    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 16)));
    repository::BigCacheOptions co;
    co.sweeper = false;
    cache = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.CacheGeneralRepository = cache;
    repo.UserRepository = repository::NewUserRepository(db);
    repo.AccessTokenRepository = repository::NewAccessTokenRepository(db, cache);
    repo.MenuRepository = repository::NewMenuRepository(db);
    repo.RoleMenuRepository = repository::NewRoleMenuRepository(db);
    repo.DbRepository = repository::NewDbRepository(db);
    settings = std::make_shared<MemorySettingsHelper>();
    helper.SettingSingletonHelper = settings;

    svc.AuthService = service::NewAuthService(repo);
    svc.UserService = service::NewUserService(repo);
    svc.MenuService = service::NewMenuService(repo);
    svc.RoleMenuService = service::NewRoleMenuService(repo);
    svc.RoleMenuService->Init(Context::background());

    guards = middleware::MakeGuards(svc, helper);
    auto& r = server.router();
    api::NewAuth(r, svc, guards.AuthenticateUser, guards.AuthenticateBrowser);
    api::NewUser(r, svc, api::Validator{}, guards.AuthenticateUser, guards.AuthorizationCheck);
    api::NewMenu(r, svc, guards.AuthenticateUser, guards.AuthorizationCheck);
    api::NewRoleMenu(r, svc, guards.AuthenticateUser, guards.AuthorizationCheck);
    port = server.start("127.0.0.1", "0");
  }

  ~AuthServer() {
    server.stop();
    for (const auto& e : emails_) {
      test::try_sql("DELETE FROM personal_access_tokens WHERE tokenable_id IN (SELECT id FROM users WHERE email = " +
                    sql_text(e) + "); DELETE FROM users WHERE email = " + sql_text(e) + ";");
    }
    for (const auto& role : roles_) test::try_sql("DELETE FROM role_menus WHERE role_code = " + sql_text(role) + ";");
  }

  // A unique e-mail address, removed (with its account and tokens) at the end.
  std::string email(const std::string& tag = "u") {
    std::string e = dbtest::uniq("auth_" + tag) + "@sekolah.test";
    emails_.push_back(e);
    return e;
  }
  void forget_later(const std::string& email) { emails_.push_back(email); }
  // A role code of this process whose rows are removed at the end; its map holds `codes`.
  std::string role(const std::vector<std::string>& codes) {
    std::string r = dbtest::uniq("R");
    roles_.push_back(r);
    svc.RoleMenuService->Store(Context::background(), {r, codes});
    return r;
  }

  // An account written straight into the table (cost-4 hash: cheap, and any cost verifies).
  domain::User add_user(const std::string& role, const std::string& password = "rahasia-123",
                        const std::string& name = "Guru") {
    domain::User u;
    u.Id = util::NewUUID();
    u.Name = name;
    u.Email = email();
    u.Password = util::HashPassword(password, 4);
    u.Role = role;
    u.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.UserRepository->Save(Context::background(), u);
    return u;
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target,
                                   const cbt::testing::HeaderList& headers = {}, std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }
  // A request with "Authorization: Bearer <token>" (and a JSON body when given).
  std::optional<HttpResponse> as(const std::string& token, std::string_view method, std::string_view target,
                                 std::string_view body = {}) {
    cbt::testing::HeaderList h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }
  std::optional<HttpResponse> sign_in(const std::string& email, const std::string& password) {
    return call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                json::to_json(dto::AuthReq{email, password}));
  }
  // The raw token of a successful sign-in ("" when it failed).
  std::string token(const std::string& email, const std::string& password = "rahasia-123") {
    auto r = sign_in(email, password);
    if (!r || r->status != 200) return "";
    return field_text(data_of(*r), "token");
  }

  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  std::shared_ptr<repository::BigCache> cache;
  std::shared_ptr<MemorySettingsHelper> settings;
  middleware::Guards guards;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;

 private:
  std::vector<std::string> emails_;
  std::vector<std::string> roles_;
};

}  // namespace cbt::authtest
