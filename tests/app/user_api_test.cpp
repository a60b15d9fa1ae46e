// Administrator accounts over HTTP against the test database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/auth_fixture.hpp"
#include "app/cache_seam.hpp"
#include "app/lock_holder.hpp"
#include "repository/sessions.hpp"
#include "service/user_service.hpp"
#include "reader/pool/parse.hpp"
#include "util/password_hasher.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using namespace cbt::authtest;

class UserApi : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<AuthServer>();
    admin = s->add_user("EVIL", "rahasia-123", "Admin");
    token = s->token(admin.Email);
    ASSERT_FALSE(token.empty());
  }
  std::string count(const std::string& where) { return test::run_sql("SELECT count(*) FROM users WHERE " + where); }
  std::string json_of(const dto::UserReq& r) {
    json::Writer w;
    w.begin_object();
    w.key("name").value(r.Name);
    w.key("email").value(r.Email);
    w.key("password").value(r.Password);
    w.key("role").value(r.Role);
    w.end_object();
    return w.take();
  }

  std::unique_ptr<AuthServer> s;
  domain::User admin;
  std::string token;
};

TEST_F(UserApi, ValidationAnswersOfCreateAndChange) {
  auto r = s->as(token, "POST", "/api/v1/users", R"({"name":"","email":"no-at-sign"})");
  ASSERT_EQ(r->status, 412) << r->body;
  EXPECT_EQ(code_of(*r), "12");
  EXPECT_EQ(message_of(*r), "beberapa data yang dikirim tidak valid, pastikan semua field terisi");
  EXPECT_EQ(json::to_json(data_of(*r)),
            R"({"email":["Field Email haru merupakan email valid"],"name":["Field Name wajib diisi"],)"
            R"("password":["Field Password wajib diisi"],"role":["Field Role wajib diisi"]})");

  // a change may leave the password out, nothing else
  auto u = s->add_user("EVAL");
  auto c = s->as(token, "PUT", "/api/v1/users/" + u.Id, R"({"name":"Baru","email":"","role":"EVAL"})");
  ASSERT_EQ(c->status, 412) << c->body;
  EXPECT_EQ(json::to_json(data_of(*c)), R"({"email":["Field Email wajib diisi"]})");

  for (const char* path : {"/api/v1/users", "/api/v1/users-delete"}) {
    auto bad = s->call("POST", path, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                       R"({"name":)");
    EXPECT_EQ(bad->status, 400) << path;
    EXPECT_EQ(bad->body, "Bad Request") << path;
  }
}

TEST_F(UserApi, CreateListAndSelect) {
  const std::string email = s->email("new");
  auto r = s->as(token, "POST", "/api/v1/users", json_of({"", "Budi", email, "sandi-baru", "OPRA"}));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(data_of(*r), boost::json::value(""));
  EXPECT_EQ(test::run_sql("SELECT name || '|' || role || '|' || length(password) || '|' || substr(password, 1, 7) || "
                          "'|' || (created_at IS NOT NULL) || '|' || (updated_at IS NULL) FROM users WHERE email = '" +
                          email + "'"),
            "Budi|OPRA|60|$2a$12$|true|true");
  EXPECT_FALSE(s->token(email, "sandi-baru").empty());

  auto dup = s->as(token, "POST", "/api/v1/users", json_of({"", "Budi 2", email, "x", "OPRA"}));
  EXPECT_EQ(dup->status, 500);
  EXPECT_EQ(message_of(*dup), "email sudah digunakan, silakan pakai email lain");
  std::string upper = email;
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  s->forget_later(upper);
  EXPECT_EQ(s->as(token, "POST", "/api/v1/users", json_of({"", "Budi 3", upper, "x", "OPRA"}))->status, 200);

  auto list = s->as(token, "GET", "/api/v1/users");
  ASSERT_EQ(list->status, 200);
  bool seen = false;
  std::string last;
  const auto listed = data_of(*list);
  for (const auto& e : listed.as_array()) {
    const std::string name = field_text(e, "name");
    EXPECT_LE(last, name);  // by name ascending
    last = name;
    EXPECT_EQ(field_text(e, "created_at"), "");
    if (field_text(e, "email") == email) {
      seen = true;
      EXPECT_EQ(field_text(e, "role"), "OPRA");
      EXPECT_EQ(e.as_object().size(), 5u);
    }
  }
  EXPECT_TRUE(seen);
  auto select = s->as(token, "GET", "/api/v1/users-select");
  ASSERT_EQ(select->status, 200);
  const auto selected = data_of(*select);
  for (const auto& e : selected.as_array()) EXPECT_EQ(e.as_object().size(), 3u);
}

TEST_F(UserApi, ChangeKeepsOrReplacesThePasswordAndEndsStaleSessions) {
  auto u = s->add_user("EVAL", "lama-123");
  const std::string t1 = s->token(u.Email, "lama-123");
  ASSERT_FALSE(t1.empty());

  // own e-mail, no password, the same role: the old password stays and so does the session, with
  // the new name (the cached account was dropped)
  auto keep = s->as(token, "PUT", "/api/v1/users/" + u.Id, json_of({"", "Guru Baru", u.Email, "", "EVAL"}));
  ASSERT_EQ(keep->status, 200) << keep->body;
  EXPECT_FALSE(s->token(u.Email, "lama-123").empty());
  auto v = s->as(t1, "GET", "/api/v1/token/validate");
  ASSERT_EQ(v->status, 200);
  EXPECT_EQ(field_text(data_of(*v), "role"), "EVAL");
  EXPECT_EQ(field_text(data_of(*v), "name"), "Guru Baru");
  // another role ends every session of the account: it signs in again with the new rights
  ASSERT_EQ(s->as(token, "PUT", "/api/v1/users/" + u.Id, json_of({"", "Guru Baru", u.Email, "", "OPRA"}))->status,
            200);
  EXPECT_EQ(s->as(t1, "GET", "/api/v1/token/validate")->status, 400);
  const std::string t2 = s->token(u.Email, "lama-123");
  ASSERT_FALSE(t2.empty());
  EXPECT_EQ(field_text(data_of(*s->as(t2, "GET", "/api/v1/token/validate")), "role"), "OPRA");

  auto taken = s->as(token, "PUT", "/api/v1/users/" + u.Id, json_of({"", "X", admin.Email, "", "OPRA"}));
  EXPECT_EQ(taken->status, 500);
  EXPECT_EQ(message_of(*taken), "email sudah digunakan, silakan pakai email lain");

  // a new password ends every session of the account
  ASSERT_EQ(s->as(token, "PUT", "/api/v1/users/" + u.Id, json_of({"", "Guru", u.Email, "baru-456", "OPRA"}))->status,
            200);
  EXPECT_EQ(s->as(t1, "GET", "/api/v1/token/validate")->status, 400);
  EXPECT_TRUE(s->token(u.Email, "lama-123").empty());
  EXPECT_FALSE(s->token(u.Email, "baru-456").empty());

  // an id of no account: not found, nothing created; with another's e-mail: refused as taken
  const std::string ghost = util::NewUUID();
  auto none = s->as(token, "PUT", "/api/v1/users/" + ghost, json_of({"", "G", s->email("g"), "", "EVAL"}));
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(message_of(*none), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(count("id = '" + ghost + "'"), "0");
  auto ghostTaken = s->as(token, "PUT", "/api/v1/users/" + ghost, json_of({"", "G", u.Email, "", "EVAL"}));
  EXPECT_EQ(ghostTaken->status, 500);
  EXPECT_EQ(message_of(*ghostTaken), "email sudah digunakan, silakan pakai email lain");
}

// An edit whose write waits on the account's row while another change to it commits: the edit
// writes only its own columns, so that change stays. The other change is the holder's write.
TEST_F(UserApi, EditsKeepAChangeCommittedMeanwhile) {
  auto u = s->add_user("EVAL", "lama-123", "Guru");
  const std::string own = s->token(u.Email, "lama-123");  // caches the account with its role EVAL
  ASSERT_FALSE(own.empty());
  const std::string newHash = util::HashPassword("baru-456", 4);
  struct Case {
    std::string name;
    std::string held;       // SET clause the holder commits while the edit waits
    std::string token;      // who edits
    std::string target;
    std::string body;
    std::string column;     // the column the edit must leave as the holder wrote it
    std::string expected;
  };
  const std::vector<Case> cases{
      {"profile save during a role change", "role = 'OPRA'", own, "/api/v1/users-me",
       json_of({"", "Guru A", u.Email, "", "EVAL"}), "role", "OPRA"},
      {"edit without a password during a password change", "password = " + sql_text(newHash), token,
       "/api/v1/users/" + u.Id, json_of({"", "Guru B", u.Email, "", "OPRA"}), "password", newHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpResponse> r;
    {
      locktest::LockHolder other(s->db);
      other.run("UPDATE users SET " + c.held + " WHERE id = " + sql_text(u.Id));
      ASSERT_TRUE(other.release_once_waited({[&] { r = s->as(c.token, "PUT", c.target, c.body); }}))
          << "the edit never waited for the other change";
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(test::run_sql("SELECT " + c.column + " FROM users WHERE id = " + sql_text(u.Id)), c.expected);
  }
  // each edit's own column landed
  EXPECT_EQ(test::run_sql("SELECT name FROM users WHERE id = " + sql_text(u.Id)), "Guru B");
  EXPECT_FALSE(s->token(u.Email, "baru-456").empty());
}

// A restore that lands between a role map's table read and its cache write (its tables committed,
// every generation moved, the role's map dropped) leaves the restored rights cached, not the ones read
// before it.
TEST_F(UserApi, ARoleMapReadBeforeARestoreIsNotCachedAfterIt) {
  auto seam = std::make_shared<cachetest::CheckBetweenCache>(s->repo.CacheGeneralRepository);
  container::Repository repo = s->repo;
  repo.CacheGeneralRepository = seam;
  auto menus = service::NewRoleMenuService(repo);
  // A role of this test's own: the test database's roles serve the tests running beside it.
  const std::string role = dbtest::uniq("R");
  const std::string key = std::string(domain::kMenuCachePrefix) + role;
  seam->watch_set(key, [&] {
    test::run_sql("DELETE FROM role_menus WHERE role_code = '" + role + "'; " +
                  "INSERT INTO role_menus (role_code, menu_code) VALUES ('" + role + "', '0003A')");
    sessions::BumpAll();
    s->cache->DeletePrefix(std::string(domain::kMenuCachePrefix) + role);
  });
  dto::RoleMenuData req;
  req.Code = role;
  req.Menus = {"0001A"};
  menus->Store(Context::background().with_timeout(std::chrono::seconds(30)), req);
  const auto map = s->cache->Find(key);
  test::run_sql("DELETE FROM role_menus WHERE role_code = '" + role + "'");
  ASSERT_TRUE(map);
  EXPECT_NE(map->find("0003A"), std::string::npos) << *map;
  EXPECT_EQ(map->find("0001A"), std::string::npos) << *map;
}

TEST_F(UserApi, OwnProfileKeepsTheRole) {
  auto r = s->as(token, "PUT", "/api/v1/users-me", R"({"name":"","email":")" + admin.Email + R"(","role":"OPRA"})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test::run_sql("SELECT name || '|' || role FROM users WHERE id = '" + admin.Id + "'"), "|EVIL");
  // the session answers the saved name at once, not the cached one
  ASSERT_EQ(s->as(token, "PUT", "/api/v1/users-me", R"({"name":"Kepala","email":")" + admin.Email + R"("})")->status,
            200);
  auto v = s->as(token, "GET", "/api/v1/token/validate");
  ASSERT_EQ(v->status, 200) << v->body;
  EXPECT_EQ(field_text(data_of(*v), "name"), "Kepala");
}

TEST_F(UserApi, DeleteStopsAtTheFirstUnknownIdAndEndsSessions) {
  auto a = s->add_user("EVAL"), c = s->add_user("EVAL");
  const std::string ta = s->token(a.Email);
  ASSERT_FALSE(ta.empty());
  auto r = s->as(token, "POST", "/api/v1/users-delete",
                 R"({"id":[")" + a.Id + R"(",")" + util::NewUUID() + R"(",")" + c.Id + R"("]})");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(count("id = '" + a.Id + "'"), "0");
  EXPECT_EQ(count("id = '" + c.Id + "'"), "1");
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM personal_access_tokens WHERE tokenable_id = '" + a.Id + "'"), "0");
  EXPECT_EQ(s->as(ta, "GET", "/api/v1/token/validate")->status, 400);  // cache entry gone too

  for (const char* body : {R"({"id":[]})", "{}"}) {
    auto none = s->as(token, "POST", "/api/v1/users-delete", body);
    EXPECT_EQ(message_of(*none), "Data yang diminta tidak ditemukan") << body;
  }

  // deleting the own account ends the own session
  auto self = s->as(token, "DELETE", "/api/v1/users/" + admin.Id);
  EXPECT_EQ(self->status, 200) << self->body;
  auto after = s->as(token, "GET", "/api/v1/users-select");
  EXPECT_EQ(after->status, 400);
  EXPECT_EQ(message_of(*after), "error when solve user credential");
}

// A change of an account that lands inside a token check or a sign-in: the check has read the
// account and writes the cache only after the change dropped the entry (held there by the cache's
// seam), or the sign-in has verified the password and writes its token while the change is still
// uncommitted (held there by the account's row, which the change holds). Either way the session
// answers what the change left, then and afterwards, never the account as it was.
TEST_F(UserApi, ASessionDoesNotOutliveTheChangeThatEndsIt) {
  auto seam = std::make_shared<cachetest::CheckBetweenCache>(s->repo.CacheGeneralRepository);
  container::Repository repo = s->repo;
  repo.CacheGeneralRepository = seam;
  auto auth = service::NewAuthService(repo);
  auto accounts = service::NewUserService(repo);
  const Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
  const std::string newHash = util::HashPassword("baru-456", 4);

  // Signs in, loses the cache entry, and checks the token with `change` run right before the
  // check's cache write; answers the token.
  auto check_across = [&](const domain::User& u, std::function<void()> change) {
    const std::string token = auth->Authenticate(ctx, {u.Email, "rahasia-123"}).Token;
    const std::string key = std::string(domain::kUserCachePrefix) + util::GetHash(token);
    s->cache->Delete(key);
    seam->watch_set(key, std::move(change));
    const auto seen = auth->ValidateToken(ctx, token);
    EXPECT_EQ(seen.Role, "EVAL") << "the check read the account before the change";
    return token;
  };
  // Signs in while another session holds `held`, a write of the account's row, uncommitted;
  // answers the token, "" when the sign-in was refused.
  auto sign_in_across = [&](const domain::User& u, const std::string& held) {
    std::string token;
    locktest::LockHolder other(s->db);
    other.run(held);
    EXPECT_TRUE(other.release_once_waited({[&] {
      try {
        token = auth->Authenticate(ctx, {u.Email, "rahasia-123"}).Token;
      } catch (const domain::DomainError& e) {
        EXPECT_TRUE(e.is(domain::ErrUserNotFound)) << e.what();  // the answer of a failed sign-in
      }
    }})) << "the sign-in never waited for the change";
    return token;
  };

  struct Case {
    const char* name;
    std::function<std::string(const domain::User&)> race;  // answers the token to try afterwards
    const char* roleAfter;                                 // what it answers then; nullptr: nothing
  };
  const std::vector<Case> cases{
      {"role change",
       [&](auto& u) { return check_across(u, [&] { accounts->Update(ctx, {u.Id, u.Name, u.Email, "", "OPRA"}); }); },
       nullptr},
      {"edit of the name",
       [&](auto& u) {
         return check_across(u, [&] { accounts->Update(ctx, {u.Id, "Guru Baru", u.Email, "", "EVAL"}); });
       },
       "EVAL"},
      {"password change",
       [&](auto& u) {
         return check_across(u, [&] { accounts->Update(ctx, {u.Id, u.Name, u.Email, "baru-456", "EVAL"}); });
       },
       nullptr},
      {"own password change",
       [&](auto& u) {
         return check_across(u, [&] { accounts->UpdateOwn(ctx, {u.Id, u.Name, u.Email, "baru-456", ""}); });
       },
       nullptr},
      {"delete", [&](auto& u) { return check_across(u, [&] { accounts->Delete(ctx, u.Id); }); }, nullptr},
      {"sign-in during a password change",
       [&](auto& u) {
         return sign_in_across(u, "UPDATE users SET password = " + sql_text(newHash) + " WHERE id = " + sql_text(u.Id));
       },
       nullptr},
      {"sign-in during a delete",
       [&](auto& u) { return sign_in_across(u, "DELETE FROM users WHERE id = " + sql_text(u.Id)); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = s->add_user("EVAL");
    const std::string token = c.race(u);
    EXPECT_EQ(test::run_sql("SELECT count(*) FROM personal_access_tokens WHERE tokenable_id = " + sql_text(u.Id)),
              c.roleAfter ? "1" : "0");
    if (token.empty()) continue;  // a refused sign-in: no session to try
    EXPECT_FALSE(s->cache->Find(std::string(domain::kUserCachePrefix) + util::GetHash(token)))
        << "the account as it was before the change was cached";
    const auto after = auth->ValidateToken(ctx, token);
    if (c.roleAfter)
      EXPECT_EQ(after.Role, c.roleAfter);
    else
      EXPECT_TRUE(after.Id.empty()) << "the ended session still works";
  }
}

// ---------------------------------------------------------------- workbook import

class UserImport : public UserApi {
 protected:
  std::string workbook(const std::vector<std::vector<std::string>>& rows) {
    util::xlsx::Writer w;
    auto& sh = w.sheet(0);
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < rows[r].size(); ++c)
        sh.set_text(static_cast<int>(r), static_cast<int>(c), rows[r][c]);
    const std::string path = std::filesystem::temp_directory_path() / (dbtest::uniq("users") + ".xlsx");
    w.save(path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path);
    return ss.str();
  }
  std::optional<HttpResponse> upload(const std::string& bytes, const std::string& field = "master") {
    const std::string boundary = "auth-import-boundary";
    return s->call("POST", "/api/v1/users-master",
                   {{"Authorization", "Bearer " + token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   cbt::testing::multipart_body(boundary, {{field, "../../users.xlsx", bytes, ""}}));
  }
};

TEST_F(UserImport, GoodWorkbookStoresEveryRowAsTeacher) {
  const std::string e1 = s->email("imp"), e2 = s->email("imp");
  auto r = upload(workbook({{"Nama", "Email", "Password"}, {"Ani", e1, "sandi-1", "EVIL"}, {"Bayu", e2, "sandi-2"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(data_of(*r), boost::json::value(""));
  EXPECT_EQ(test::run_sql("SELECT string_agg(name || '|' || role || '|' || (updated_at IS NOT NULL), ',' ORDER BY name) "
                          "FROM users WHERE email IN ('" + e1 + "','" + e2 + "')"),
            "Ani|EVAL|true,Bayu|EVAL|true");
  EXPECT_FALSE(s->token(e2, "sandi-2").empty());
}

TEST_F(UserImport, BadWorkbooksStoreNothing) {
  const std::string e1 = s->email("bad"), e2 = s->email("bad");
  auto u = s->add_user("EVAL"), v = s->add_user("EVAL");
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> rows;
    std::string message;
  };
  const std::string tmpl = "invalid format template";
  for (const auto& c : std::vector<Case>{
           {"third data row has two cells", {{"h"}, {"A", e1, "p"}, {"B", e2, "p"}, {"C", "c@x.test"}}, tmpl},
           {"empty password", {{"h"}, {"A", e1, "", "x"}}, tmpl},
           {"header only", {{"Nama", "Email", "Password"}}, tmpl},
           {"e-mails already taken",
            {{"h"}, {"A", v.Email, "p"}, {"B", e1, "p"}, {"C", u.Email, "p"}},
            "email telah digunakan ["},
           {"one e-mail twice", {{"h"}, {"A", e1, "p"}, {"B", e1, "q"}}, "email telah digunakan [" + e1 + "]"}}) {
    auto r = upload(workbook(c.rows));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 500) << c.what;
    EXPECT_EQ(message_of(*r).rfind(c.message, 0), 0u) << c.what << ": " << message_of(*r);
    EXPECT_EQ(count("email IN ('" + e1 + "','" + e2 + "')"), "0") << c.what;
  }
  // both taken e-mails named, comma without space, in the order the rows come back
  auto r = upload(workbook({{"h"}, {"A", v.Email, "p"}, {"C", u.Email, "p"}}));
  const std::string m = message_of(*r);
  EXPECT_TRUE(m == "email telah digunakan [" + u.Email + "," + v.Email + "]" ||
              m == "email telah digunakan [" + v.Email + "," + u.Email + "]")
      << m;

  auto notBook = upload("this is not a workbook");
  EXPECT_EQ(notBook->status, 500);
  EXPECT_EQ(code_of(*notBook), "01");
  auto noFile = upload(workbook({{"h"}}), "other");
  EXPECT_EQ(noFile->status, 400);
  EXPECT_EQ(noFile->body, "Bad Request");
}

// Two imports of overlapping e-mails in opposite orders ([x, w, y] and [y, v, x]), each stopped
// after its first account at an e-mail (w, v) that another transaction holds uncommitted and then
// gives up. In workbook order each would next wait for the e-mail the other took first, a deadlock
// that PostgreSQL ends by failing one of them with its own text; in e-mail order they queue. One
// import stores its three accounts, the other names an e-mail as already used and stores nothing.
TEST_F(UserImport, ImportsInOppositeOrdersQueue) {
  const std::string x = s->email("opp"), y = s->email("opp"), w = s->email("opp"), v = s->email("opp");
  auto book = [&](const std::vector<std::string>& emails) {
    std::vector<std::vector<std::string>> rows{{"Nama", "Email", "Password"}};
    for (const auto& e : emails) rows.push_back({"Guru", e, "sandi-" + e});
    return workbook(rows);
  };
  const auto first = book({x, w, y}), second = book({y, v, x});
  std::optional<HttpResponse> r[2];
  dbtest::LogCapture log;  // they queue: no deadlock for the retry to mend
  {
    locktest::LockHolder hold(s->db);
    hold.run("INSERT INTO users (id, email) VALUES (" + sql_text(util::NewUUID()) + ", " + sql_text(w) + "), (" +
             sql_text(util::NewUUID()) + ", " + sql_text(v) + ")");
    ASSERT_TRUE(hold.release_once_waited({[&] { r[0] = upload(first); }, [&] { r[1] = upload(second); }},
                                         locktest::LockHolder::Release::Rollback))
        << "the imports never both waited on the held e-mails";
  }
  ASSERT_TRUE(r[0] && r[1]);
  EXPECT_EQ(log.text().find("[DB CONFLICT]"), std::string::npos) << log.text();
  int stored = 0;
  for (const auto& one : r) {
    EXPECT_EQ(one->body.find("deadlock"), std::string::npos) << one->body;
    if (one->status == 200) {
      ++stored;
      continue;
    }
    EXPECT_EQ(one->status, 500) << one->body;
    const std::string m = message_of(*one);
    EXPECT_TRUE(m == "email telah digunakan [" + x + "," + y + "]" || m == "email telah digunakan [" + y + "," + x + "]")
        << m;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(count("email IN ('" + x + "','" + y + "')"), "2");
  EXPECT_EQ(count("email IN ('" + w + "','" + v + "')"), "1");
  EXPECT_EQ(count("email = '" + (r[0]->status == 200 ? w : v) + "'"), "1");
}

// ---------------------------------------------------------------- hashing on the import executor

// The account routes of `s` again on a server of their own, whose imports hash on `hasher`.
struct HashingServer {
  HashingServer(AuthServer& s, std::shared_ptr<util::PasswordHasher> h) : hasher(std::move(h)) {
    svc = s.svc;
    svc.UserService = service::NewUserService(s.repo, hasher);
    http::ServerOptions o;
    o.worker_threads = 4;
    server = std::make_unique<http::Server>(o);
    api::NewAuth(server->router(), svc, s.guards.AuthenticateUser, s.guards.AuthenticateBrowser);
    api::NewUser(server->router(), svc, api::Validator{}, s.guards.AuthenticateUser, s.guards.AuthorizationCheck);
    port = server->start("127.0.0.1", "0");
  }
  ~HashingServer() { server->stop(); }
  std::optional<HttpResponse> call(std::string_view method, std::string_view target,
                                   const cbt::testing::HeaderList& headers = {}, std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }

  std::shared_ptr<util::PasswordHasher> hasher;
  container::Service svc;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

// Holds the hashing threads of a test executor until it is opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// A test executor of one thread whose every hash (a cheap one) is counted in `hashed`, after it
// passes `gate` when one is given.
util::HasherOptions counting(std::shared_ptr<std::atomic<int>> hashed, std::shared_ptr<Gate> gate = nullptr) {
  util::HasherOptions o;
  o.threads = 1;
  o.hash = [hashed, gate](std::string_view pw) {
    if (gate) gate->pass();
    ++*hashed;
    return util::HashPassword(pw, 4);
  };
  return o;
}

class UserImportHashing : public UserImport {
 protected:
  std::optional<HttpResponse> upload_to(HashingServer& h, const std::string& bytes) {
    const std::string boundary = "auth-import-boundary";
    return h.call("POST", "/api/v1/users-master",
                  {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  cbt::testing::multipart_body(boundary, {{"master", "users.xlsx", bytes, ""}}));
  }
  // A header and one row for each e-mail, the passwords "sandi-<n>".
  std::string book(const std::vector<std::string>& emails) {
    std::vector<std::vector<std::string>> rows{{"Nama", "Email", "Password"}};
    for (std::size_t i = 0; i < emails.size(); ++i) rows.push_back({"Guru", emails[i], "sandi-" + std::to_string(i)});
    return workbook(rows);
  }
  std::vector<std::string> fresh(std::size_t n, const std::string& tag) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(s->email(tag));
    return out;
  }
  std::string stored(const std::vector<std::string>& emails) { return count("email IN ('" + Join(emails, "','") + "')"); }
  static std::string Join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (const auto& e : v) out += (out.empty() ? "" : sep) + e;
    return out;
  }
};

// What a workbook can be refused for is refused before a single password is hashed.
TEST_F(UserImportHashing, RefusalsHashNothing) {
  util::HasherOptions o;
  o.threads = 1;
  // one hash for every row: 5,000 rows are imported below, and the hashing is not what is tried
  o.hash = [one = util::HashPassword("p", 4)](std::string_view) { return one; };
  HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));

  const auto a = s->email("ref"), b = s->email("ref"), c = s->email("ref");
  std::vector<std::vector<std::string>> tooMany{{"Nama", "Email", "Password"}};
  for (int i = 0; i <= 5000; ++i) tooMany.push_back({"Guru", "g" + std::to_string(i) + "@many.test", "p"});
  std::vector<std::vector<std::string>> longLast{{"h"}, {"A", a, "p"}, {"B", b, "p"}, {"C", c, std::string(73, 'x')}};
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  for (const auto& k : std::vector<Case>{
           {"5,001 account rows", workbook(tooMany), "the workbook holds more than 5000 accounts to import"},
           {"addresses repeated, each named once in order",
            workbook({{"h"}, {"A", b, "p"}, {"B", a, "p"}, {"C", b, "p"}, {"D", a, "p"}, {"E", b, "p"}, {"F", c, "p"}}),
            "email telah digunakan [" + b + "," + a + "]"},
           {"the last password is too long for bcrypt", workbook(longLast), "bcrypt: password length exceeds 72 bytes"},
       }) {
    SCOPED_TRACE(k.what);
    auto r = upload_to(h, k.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(message_of(*r), k.message);
    EXPECT_EQ(h.hasher->Hashed(), 0u);
    EXPECT_EQ(stored({a, b, c}), "0");
  }
  EXPECT_EQ(count("email LIKE '%@many.test'"), "0");

  // exactly the bound is imported
  const std::string tag = dbtest::uniq("bound");
  std::vector<std::vector<std::string>> atBound{{"Nama", "Email", "Password"}};
  for (int i = 0; i < 5000; ++i) atBound.push_back({"Guru", tag + "-" + std::to_string(i) + "@bound.test", "p"});
  auto r = upload_to(h, workbook(atBound));
  const std::string n = count("email LIKE '" + tag + "-%@bound.test'");
  test::run_sql("DELETE FROM users WHERE email LIKE '" + tag + "-%@bound.test'");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(n, "5000");
  EXPECT_EQ(h.hasher->Hashed(), 5000u);
}

// The deadline is looked at between rows: once it has passed no further row is hashed and nothing
// is stored. An import that cannot end within its deadline at the pace of now is refused before
// its rows are hashed, as a full room is, by name: 503, Retry-After, the rows and the time they
// need. The executor's clock is the seam: each hash moves it on.
TEST_F(UserImportHashing, TheDeadlineStopsHashingAndStoresNothing) {
  // "<n> accounts need about <s> s to store<behind>, more than the ... s left of this import: ..."
  auto refusedForTime = [](const std::optional<HttpResponse>& r, const std::string& need) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    ASSERT_NE(r->header("Retry-After"), nullptr);
    EXPECT_EQ(*r->header("Retry-After"), std::to_string(reader::pool::Busy::kRetryAfterSeconds));
    const std::string m = message_of(*r), tail = " s left of this import: try again shortly, or send fewer rows";
    EXPECT_EQ(m.rfind(need + " more than the ", 0), 0u) << m;
    EXPECT_TRUE(m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) << m;
  };
  {
    auto hashed = std::make_shared<std::atomic<int>>(0);
    util::HasherOptions o = counting(hashed);
    // past every deadline once two rows are hashed
    o.clock = [hashed] { return std::chrono::steady_clock::now() + std::chrono::hours(*hashed >= 2 ? 1 : 0); };
    HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));
    const auto emails = fresh(5, "late");
    auto r = upload_to(h, book(emails));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(message_of(*r), "context deadline exceeded");
    EXPECT_EQ(*hashed, 2) << "a row was hashed past the deadline";
    EXPECT_EQ(stored(emails), "0");
  }
  {
    // Every hash takes ten seconds of the executor's clock, and goes on doing so: the first import
    // measures it; the second, of seven rows (seventy seconds, more than its sixty), finds the
    // executor idle, measures its first row and is refused by that fresh pace before the rest.
    auto hashed = std::make_shared<std::atomic<int>>(0);
    util::HasherOptions o = counting(hashed);
    o.clock = [hashed] { return std::chrono::steady_clock::now() + std::chrono::seconds(10 * *hashed); };
    HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));
    const auto first = fresh(2, "pace");
    auto r = upload_to(h, book(first));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(stored(first), "2");
    const auto second = fresh(7, "pace");
    refusedForTime(upload_to(h, book(second)), "7 accounts need about 60 s to store,");
    EXPECT_EQ(*hashed, 3) << "the probe is one row for the one thread";
    EXPECT_EQ(stored(second), "0");
  }
  {
    // An import admitted before any pace was known, that comes to the front with too little time
    // left for its rows at the pace measured meanwhile, is given up before its first row.
    auto hashed = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<Gate>();
    util::HasherOptions o = counting(hashed, gate);
    o.clock = [hashed] { return std::chrono::steady_clock::now() + std::chrono::seconds(10 * *hashed); };
    HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));
    const auto first = fresh(2, "front"), second = fresh(5, "front");
    std::optional<HttpResponse> r1;
    std::thread t1([&] { r1 = upload_to(h, book(first)); });
    ASSERT_TRUE(gate->wait_entered(1));
    std::optional<HttpResponse> r2;
    std::thread t2([&] { r2 = upload_to(h, book(second)); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (h.hasher->Admitted() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(h.hasher->Admitted(), 2);
    gate->release();  // the first takes twenty seconds; the second's fifty would end past its sixty
    t1.join();
    t2.join();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200) << r1->body;
    refusedForTime(r2, "5 accounts need about 50 s to store,");
    EXPECT_EQ(*hashed, 2);
    EXPECT_EQ(stored(first), "2");
    EXPECT_EQ(stored(second), "0");
  }
  {
    // While the executor hashes, its pace is of now: an import that cannot end behind the rows
    // ahead of it is refused at once, naming them, and no row of it is hashed.
    auto hashed = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<Gate>();
    util::HasherOptions o;
    o.threads = 1;
    o.hash = [hashed, gate](std::string_view pw) {
      if (*hashed >= 1) gate->pass();  // the first row is measured, the second held
      ++*hashed;
      return util::HashPassword(pw, 4);
    };
    o.clock = [hashed] { return std::chrono::steady_clock::now() + std::chrono::seconds(10 * *hashed); };
    HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));
    const auto first = fresh(3, "busy"), second = fresh(5, "busy");
    std::optional<HttpResponse> r1;
    std::thread t1([&] { r1 = upload_to(h, book(first)); });
    ASSERT_TRUE(gate->wait_entered(1));
    // ten seconds gone, one row held and one waiting: 1 + 5 rows need sixty seconds of the fifty left
    refusedForTime(upload_to(h, book(second)), "5 accounts need about 60 s to store, behind 1 row of other imports,");
    EXPECT_EQ(h.hasher->Hashed(), 1u);
    gate->release();
    t1.join();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200) << r1->body;
    EXPECT_EQ(stored(first), "3");
    EXPECT_EQ(stored(second), "0");
  }
}

// A pace measured on a busy minute refuses nothing for good: hashing made slow for one import
// (ten seconds of the executor's clock a row), then quick again. The next import, of more rows
// than the stale pace would let end within its deadline, is measured and stored, without a
// smaller import first to renew the pace.
TEST_F(UserImportHashing, AStalePaceIsMeasuredAgainBeforeItRefuses) {
  auto hashed = std::make_shared<std::atomic<int>>(0);
  auto slow = std::make_shared<std::atomic<bool>>(true);
  auto offset = std::make_shared<std::atomic<int>>(0);  // seconds the slow rows took
  util::HasherOptions o;
  o.threads = 1;
  o.hash = [hashed, slow, offset](std::string_view pw) {
    ++*hashed;
    if (*slow) *offset += 10;
    return util::HashPassword(pw, 4);
  };
  o.clock = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); };
  HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));
  const auto first = fresh(2, "stale");
  auto r = upload_to(h, book(first));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  *slow = false;
  // Seven rows at ten seconds: seventy of the forty this import has left at the executor's clock.
  const auto next = fresh(7, "stale");
  r = upload_to(h, book(next));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(stored(next), "7");
  EXPECT_EQ(*hashed, 9);
}

// Imports held inside the executor (its one thread hashing, its waiting room full) hold neither
// the other routes nor a sign-in; one more import is refused at once by name; the held ones store
// every row once the executor goes on.
TEST_F(UserImportHashing, RoutesAnswerWhileTheExecutorIsFull) {
  auto gate = std::make_shared<Gate>();
  util::HasherOptions o = counting(std::make_shared<std::atomic<int>>(0), gate);
  o.waiting = 2;
  HashingServer h(*s, std::make_shared<util::PasswordHasher>(o));
  const auto first = fresh(3, "held"), second = fresh(2, "held"), third = fresh(1, "held");
  const std::string b1 = book(first), b2 = book(second), b3 = book(third);

  std::optional<HttpResponse> r1, r2;
  std::thread t1([&] { r1 = upload_to(h, b1); });
  ASSERT_TRUE(gate->wait_entered(1));
  std::thread t2([&] { r2 = upload_to(h, b2); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (h.hasher->Admitted() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(h.hasher->Admitted(), 2);

  auto busy = upload_to(h, b3);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503) << busy->body;
  EXPECT_NE(busy->header("Retry-After"), nullptr);
  EXPECT_EQ(message_of(*busy), "too many account imports are being hashed at once, try again shortly");
  for (int i = 0; i < 3; ++i) {
    auto list = h.call("GET", "/api/v1/users-select", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    auto in = h.call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                     json::to_json(dto::AuthReq{admin.Email, "rahasia-123"}));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 200) << in->body;
  }
  EXPECT_EQ(gate->entered, 1) << "the held executor hashed on";

  gate->release();
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 200) << r1->body;
  EXPECT_EQ(r2->status, 200) << r2->body;
  EXPECT_EQ(stored(first), "3");
  EXPECT_EQ(stored(second), "2");
  EXPECT_EQ(stored(third), "0");
}

}  // namespace
