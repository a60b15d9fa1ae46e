// Majors, religions and subjects over HTTP against the test database: routes, guards, validation
// answers, the stored forms of a subject's lists and the workbook import.
//
// Test binaries and test cases run in parallel on one database: every row made here carries a code
// prefix unique to the test and is removed again, and lists are only checked for the own rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/auth_fixture.hpp"
#include "repository/db_repository.hpp"
#include "repository/agama_repository.hpp"
#include "repository/jurusan_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "service/agama_service.hpp"
#include "service/jurusan_service.hpp"
#include "service/matpel_service.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using namespace cbt::authtest;
using cbt::testing::HttpResponse;

// The answers to writes that name no row pair this text with status 500 and code "01", not with a
// 404.
const std::string kNotFound = "Data yang diminta tidak ditemukan";

// The sign-in and the curriculum routes over their real services and guards.
class CurriculumServer {
 public:
  // Built from the bottom up: the pool, the repositories over it, the services over the
  // repositories, then the guards, whose members the route registrations take. The server starts
  // last, so no request can meet a router that is still being filled.
  CurriculumServer() {
    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 16)));
    repository::BigCacheOptions co;
    co.sweeper = false;
    repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.UserRepository = repository::NewUserRepository(db);
    repo.AccessTokenRepository = repository::NewAccessTokenRepository(db, repo.CacheGeneralRepository);
    repo.MenuRepository = repository::NewMenuRepository(db);
    repo.RoleMenuRepository = repository::NewRoleMenuRepository(db);
    repo.DbRepository = repository::NewDbRepository(db);
    repo.JurusanRepository = repository::NewJurusanRepository(db);
    repo.AgamaRepository = repository::NewAgamaRepository(db);
    repo.MatpelRepository = repository::NewMatpelRepository(db);
    helper.SettingSingletonHelper = std::make_shared<MemorySettingsHelper>();

    svc.AuthService = service::NewAuthService(repo);
    svc.RoleMenuService = service::NewRoleMenuService(repo);
    svc.JurusanService = service::NewJurusanService(repo);
    svc.AgamaService = service::NewAgamaService(repo);
    svc.MatpelService = service::NewMatpelService(repo);

    guards = middleware::MakeGuards(svc, helper);
    auto& r = server.router();
    api::NewAuth(r, svc, guards.AuthenticateUser, guards.AuthenticateBrowser);
    api::NewMatpel(r, svc, api::Validator{}, guards.AuthenticateUser, guards.AuthorizationCheck);
    api::NewJurusan(r, svc, api::Validator{}, guards.AuthenticateUser, guards.AuthorizationCheck);
    api::NewAgama(r, svc, guards.AuthenticateUser);
    // Port "0" lets the system pick a free port, so test processes running side by side don't
    // collide. Requests must use the port returned here.
    port = server.start("127.0.0.1", "0");
  }
  // The server is stopped before the rows its requests read are removed. Tokens carry the user's
  // id, so they are deleted by the same ids as the accounts.
  ~CurriculumServer() {
    server.stop();
    for (const auto& id : users_)
      test::try_sql("DELETE FROM personal_access_tokens WHERE tokenable_id = " + sql_text(id) +
                    "; DELETE FROM users WHERE id = " + sql_text(id) + ";");
    for (const auto& role : roles_) test::try_sql("DELETE FROM role_menus WHERE role_code = " + sql_text(role) + ";");
  }

  // The access token of a fresh account whose role holds exactly `codes`.
  std::string token_for(const std::vector<std::string>& codes) {
    // A new role on each call keeps the code sets apart: storing codes for one account can't widen
    // what another may do. The role is noted before it is stored, so the destructor also clears up
    // after a Store that throws.
    const std::string role = dbtest::uniq("R");
    roles_.push_back(role);
    svc.RoleMenuService->Store(Context::background(), {role, codes});
    auto u = add_user(role, "Korektor");
    // Signs in through the real route with the plain password that add_user hashed, so both
    // literals must stay the same. No answer, or a status other than 200, gives an empty token,
    // which callers have to check.
    auto r = cbt::testing::http_request(port, "POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                                        json::to_json(dto::AuthReq{u.Email, "rahasia-123"}));
    return r && r->status == 200 ? field_text(data_of(*r), "token") : "";
  }
  domain::User add_user(const std::string& role, const std::string& name) {
    domain::User u;
    u.Id = util::NewUUID();
    u.Name = name;
    // The e-mail is what token_for signs in with, so it must be unique among the tests running on
    // this database.
    u.Email = dbtest::uniq("matpel") + "@sekolah.test";
    u.Password = util::HashPassword("rahasia-123", 4);
    u.Role = role;
    repo.UserRepository->Save(Context::background(), u);
    users_.push_back(u.Id);
    return u;
  }

  // Members are destroyed in reverse order of declaration: the server goes before the guards,
  // services and repositories behind its routes, and this pool handle goes after all of them. Keep
  // that order when adding members.
  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  middleware::Guards guards;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;

 private:
  std::vector<std::string> users_, roles_;
};

// Each test gets its own server, its own account holding the eight curriculum codes, and its own
// prefix. The helpers put the prefix in front of each code they write or look up, so a test that
// writes a code by hand has to add it too.
class Curriculum : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<CurriculumServer>();
    token = s->token_for({"0005A", "0005B", "0005C", "0005D", "0005E", "0006B", "0006C", "0006D"});
    ASSERT_FALSE(token.empty());
    prefix = dbtest::uniq("cur") + "-";
  }
  void TearDown() override {
    // gtest runs TearDown even after a SetUp that ended early, so the server may never have been
    // made.
    if (!s) return;
    const std::string p = sql_text(prefix);
    test::try_sql("DELETE FROM matpels WHERE starts_with(kode_mapel, " + p + "); DELETE FROM jurusans WHERE " +
                  "starts_with(kode, " + p + "); DELETE FROM agamas WHERE starts_with(kode, " + p + ");");
  }

  // Sends a request under any account's token, which the guard test needs to compare accounts. The
  // content type goes only with a body, so a plain GET or DELETE carries none.
  std::optional<HttpResponse> as(const std::string& tok, std::string_view method, const std::string& target,
                                 std::string_view body = {}) {
    cbt::testing::HeaderList h{{"Authorization", "Bearer " + tok}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return cbt::testing::http_request(s->port, method, target, h, body);
  }
  std::optional<HttpResponse> call(std::string_view method, const std::string& target, std::string_view body = {}) {
    return as(token, method, target, body);
  }

  // A major made through its route; returns its id.
  std::string major(const std::string& code, const std::string& name) {
    // The body is joined from raw text without escaping, so code and name must hold no quote or
    // backslash.
    auto r = call("POST", "/api/v1/jurusans", R"({"kode":")" + prefix + code + R"(","name":")" + name + R"("})");
    EXPECT_EQ(r->status, 200) << r->body;
    // The id is looked up by code and name together, because a code alone may match several
    // majors, as with the two IPA rows of the first test.
    return test::run_sql("SELECT id FROM jurusans WHERE kode = " + sql_text(prefix + code) + " AND nama = " +
                         sql_text(name));
  }
  // A religion row as the provisioning writes it; returns its id.
  std::string religion(const std::string& code, const std::string& name) {
    const std::string id = util::NewUUID();
    test::run_sql("INSERT INTO agamas (id, kode, nama) VALUES (" + sql_text(id) + ", " + sql_text(prefix + code) +
                  ", " + sql_text(name) + ")");
    return id;
  }
  std::string subject_body(const std::string& code, const std::string& name, const std::string& agama,
                           const std::vector<std::string>& majors, const std::vector<std::string>& correctors) {
    // All five keys are written each time: no religion goes out as "" and no majors as []. Tests
    // that need a key left out write their JSON by hand.
    json::Writer w;
    w.begin_object();
    w.key("kode").value(prefix + code);
    w.key("name").value(name);
    w.key("agama_id").value(agama);
    w.key("jurusans");
    json::write(w, majors);
    w.key("correctors");
    json::write(w, correctors);
    w.end_object();
    return w.take();
  }
  // Gives an empty string when no subject has the code, which the delete test uses to see that a
  // row is gone. Codes may repeat, so use it only where the test made one such subject.
  std::string subject_id(const std::string& code) {
    return test::run_sql("SELECT id FROM matpels WHERE kode_mapel = " + sql_text(prefix + code));
  }
  std::string own_subjects() {
    // starts_with compares literally, whereas in a LIKE pattern an underscore within the prefix
    // would match any character. The count comes back as text, hence comparisons with "0".
    return test::run_sql("SELECT count(*) FROM matpels WHERE starts_with(kode_mapel, " + sql_text(prefix) + ")");
  }
  // The element of a list whose "id" is id (null when absent).
  static boost::json::value element(const HttpResponse& r, const std::string& id) {
    // Data that isn't an array also yields null, so an error answer reads the same as an absent
    // row. Callers that must tell them apart check the status first.
    const auto data = data_of(r);
    if (data.is_array())
      for (const auto& e : data.as_array())
        if (field_text(e, "id") == id) return e;
    return nullptr;
  }

  std::unique_ptr<CurriculumServer> s;
  std::string token;
  std::string prefix;
};

// ---------------------------------------------------------------- majors and religions

TEST_F(Curriculum, MajorsAreCreatedListedChangedAndDeleted) {
  const std::string a = major("IPA", "Ilmu Alam");
  const std::string twin = major("IPA", "Ilmu Alam Dua");  // a repeated code is a second major
  ASSERT_NE(a, twin);
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM jurusans WHERE kode = " + sql_text(prefix + "IPA")), "2");

  auto list = call("GET", "/api/v1/jurusans-select");
  ASSERT_EQ(list->status, 200);
  // Comparing the serialised text pins the field names, their order and the absence of further
  // fields. Note that requests say "name" where this list answers "nama".
  EXPECT_EQ(json::to_json(element(*list, a)), R"({"id":")" + a + R"(","kode":")" + prefix + R"(IPA","nama":"Ilmu Alam"})");

  auto put = call("PUT", "/api/v1/jurusans/" + a, R"({"kode":")" + prefix + R"(MIPA","name":"Matematika"})");
  ASSERT_EQ(put->status, 200) << put->body;
  // A change answers with an empty string, not the changed row, so the result is read back from
  // the table.
  EXPECT_EQ(data_of(*put), boost::json::value(""));
  EXPECT_EQ(test::run_sql("SELECT kode || '|' || nama FROM jurusans WHERE id = " + sql_text(a)),
            prefix + "MIPA|Matematika");

  // a well-formed id of no major, and two ids in one segment, name nothing
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/v1/jurusans/" + util::NewUUID()},
           {"DELETE", "/api/v1/jurusans/" + util::NewUUID()},
           {"DELETE", "/api/v1/jurusans/" + a + "," + twin}}) {
    // The PUT body is valid on purpose: with a field missing, the answer would be the validation
    // error and the id would not be put to the test.
    auto r = call(method, target, method == "PUT" ? R"({"kode":"x","name":"y"})" : "");
    EXPECT_EQ(r->status, 500) << target;
    EXPECT_EQ(code_of(*r), "01") << target;
    EXPECT_EQ(message_of(*r), kNotFound) << target;
  }
  // Both majors are still there, so the segment "a,twin" was not split into two ids. The subjects'
  // delete route does accept such a list.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM jurusans WHERE id IN (" + sql_text(a) + "," + sql_text(twin) + ")"),
            "2");

  auto del = call("DELETE", "/api/v1/jurusans/" + a);
  ASSERT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM jurusans WHERE id = " + sql_text(a)), "0");
  EXPECT_TRUE(element(*call("GET", "/api/v1/jurusans-select"), a).is_null());
}

// Two kinds of bad body get different answers. JSON that binds but lacks a required field gives
// 412 and the envelope with messages per field; a body that can't be bound gives 400 and the bare
// text "Bad Request".
TEST_F(Curriculum, ValidationAndUnbindableBodies) {
  // Expected both for {} and for two empty strings: a required field that is empty counts as
  // missing.
  const std::string both = R"({"kode":["Field Kode wajib diisi"],"name":["Field Name wajib diisi"]})";
  struct Case {
    std::string method, target, body, data;
  };
  // No row has this id, so a 412 on the PUT cases shows that validation answers before the row is
  // looked for.
  const std::string mid = util::NewUUID();
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/v1/jurusans", "{}", both},
           {"PUT", "/api/v1/jurusans/" + mid, R"({"name":"Bahasa"})", R"({"kode":["Field Kode wajib diisi"]})"},
           {"POST", "/api/v1/matpels", R"({"kode":"","name":""})", both},
           {"PUT", "/api/v1/matpels/" + mid, R"({"kode":"MTK","jurusans":[]})", R"({"name":["Field Name wajib diisi"]})"},
       }) {
    auto r = call(c.method, c.target, c.body);
    ASSERT_EQ(r->status, 412) << c.target << " " << r->body;
    EXPECT_EQ(code_of(*r), "12");
    EXPECT_EQ(message_of(*r), "beberapa data yang dikirim tidak valid, pastikan semua field terisi");
    EXPECT_EQ(json::to_json(data_of(*r)), c.data) << c.target;
  }
  // These fail in binding: text that isn't JSON, a number for a string, an object left unclosed, a
  // string where a list belongs, and no body at all. One field of the wrong type is enough to
  // refuse the whole body.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/jurusans", "not json"},
           {"PUT", "/api/v1/jurusans/" + mid, R"({"kode":1,"name":"x"})"},
           {"POST", "/api/v1/matpels", R"({"kode":"a","name":"b")"},
           {"PUT", "/api/v1/matpels/" + mid, R"({"kode":"a","name":"b","jurusans":"IPA"})"},
           {"POST", "/api/v1/matpels-delete", R"({"id":"x"})"},
           {"POST", "/api/v1/matpels-delete", ""}}) {
    auto r = call(method, target, body);
    EXPECT_EQ(r->status, 400) << target << " " << body;
    EXPECT_EQ(r->body, "Bad Request") << target << " " << body;
  }
}

TEST_F(Curriculum, RoutesAreGuardedByTheirOwnCodes) {
  struct Route {
    std::string method, target, body, code;  // code "" = any administrator
  };
  // With the code, the handler answers: the lists with success, the rest with the not-found error.
  const std::string id = util::NewUUID();
  const std::string ok = R"({"kode":"x","name":"y"})";
  // The changing routes get a random id or an empty id list, so an account that passes the guard
  // ends at the not-found error and no row is touched.
  const std::vector<Route> routes = {
      {"GET", "/api/v1/jurusans-select", "", ""},  {"GET", "/api/v1/agamas-select", "", ""},
      {"GET", "/api/v1/matpels-select", "", ""},   {"GET", "/api/v1/matpels", "", "0005A"},
      {"PUT", "/api/v1/matpels/" + id, ok, "0005C"}, {"DELETE", "/api/v1/matpels/" + id, "", "0005D"},
      {"POST", "/api/v1/matpels-delete", R"({"id":[]})", "0005D"},
      {"PUT", "/api/v1/jurusans/" + id, ok, "0006D"},  // the majors' change and delete codes are
      {"DELETE", "/api/v1/jurusans/" + id, "", "0006C"},  // the other way round than the subjects'
  };
  // A signed-in account whose only code none of these routes asks for. It separates "not allowed"
  // (403) from "not signed in" (400 or 401).
  const std::string nobody = s->token_for({"0001A"});
  ASSERT_FALSE(nobody.empty());
  for (const auto& rt : routes) {
    auto anonymous = cbt::testing::http_request(s->port, rt.method, rt.target);
    EXPECT_TRUE(anonymous->status == 400 || anonymous->status == 401) << rt.target << " " << anonymous->status;
    auto without = as(nobody, rt.method, rt.target, rt.body);
    if (rt.code.empty()) {
      EXPECT_EQ(without->status, 200) << rt.target;
      continue;
    }
    EXPECT_EQ(without->status, 403) << rt.method << " " << rt.target;
    // An account with just the route's own code shows that this code alone opens it. The fixture's
    // token holds all eight codes and would hide two that were swapped.
    const std::string only = s->token_for({rt.code});
    auto with = as(only, rt.method, rt.target, rt.body);
    EXPECT_NE(with->status, 403) << rt.method << " " << rt.target;  // reaches the handler
    EXPECT_EQ(message_of(*with), rt.method == "GET" ? "success" : kNotFound) << rt.method << " " << rt.target;
  }
  // the create and import codes, on bodies that stop before anything is stored
  for (const auto& [target, code] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/matpels", "0005B"}, {"/api/v1/jurusans", "0006B"}, {"/api/v1/matpels-master", "0005E"}}) {
    // An empty object would fail validation with 412 on the create routes, so the 403 here shows
    // that the guard answers before the body is judged.
    EXPECT_EQ(as(nobody, "POST", target, "{}")->status, 403) << target;
    EXPECT_NE(as(s->token_for({code}), "POST", target, "{}")->status, 403) << target;
  }
}

TEST_F(Curriculum, ReligionsAreListedByName) {
  // Inserted in reverse order of name, so a list in the order of insertion would fail the check
  // below.
  const std::string b = religion("B", "Zz Budaya");
  const std::string a = religion("A", "Aa Adat");
  auto r = call("GET", "/api/v1/agamas-select");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::to_json(element(*r, a)), R"({"id":")" + a + R"(","kode":")" + prefix + R"(A","nama":"Aa Adat"})");
  std::string last;
  // The named value lives for the whole loop, which a temporary inside the range expression would
  // not.
  const auto listed = data_of(*r);
  for (const auto& e : listed.as_array()) {
    EXPECT_EQ(e.as_object().size(), 3u);
    const std::string name = field_text(e, "nama");
    // The database does the comparison, so its collation decides and not the byte order of C++
    // strings. The list also holds rows of other tests, so the order is checked between
    // neighbours; the first name is compared with "", which sorts before everything.
    EXPECT_EQ(test::run_sql("SELECT " + sql_text(last) + " <= " + sql_text(name)), "t") << last << " / " << name;
    last = name;
  }
  EXPECT_FALSE(element(*r, b).is_null());
}

// ---------------------------------------------------------------- subjects

TEST_F(Curriculum, SubjectFitDataRoundTrips) {
  const std::string ipa = major("IPA", "Ilmu Alam"), ips = major("IPS", "Ilmu Sosial");
  const std::string islam = religion("ISL", "Islam");
  const auto guru = s->add_user("EVAL", "Bu Guru");
  const std::string ghost = util::NewUUID();

  // The majors are given out of order, with one repeated and one id that belongs to no row. The
  // correctors also hold an unknown id. The route must accept all this and store it as sent.
  auto r = call("POST", "/api/v1/matpels",
                subject_body("PAI", "Agama Islam", islam, {ips, ghost, ips, ipa}, {guru.Id, ghost}));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(data_of(*r), boost::json::value(""));
  const std::string id = subject_id("PAI");
  // 36 is the length of a UUID as text. An empty result, meaning that no subject was stored, fails
  // here too.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(test::run_sql("SELECT jurusan_id || '|' || agama_id || '|' || correctors || '|' || nama || '|' || "
                          "(created_at IS NOT NULL) || '|' || (updated_at IS NULL) FROM matpels WHERE id = " +
                          sql_text(id)),
            "[\"" + ips + "\",\"" + ghost + "\",\"" + ips + "\",\"" + ipa + "\"]|" + islam + "|[\"" + guru.Id +
                "\",\"" + ghost + "\"]|Agama Islam|true|true");

  // names resolved in the stored order, repeats kept, unknown ids left out
  const std::string expected =
      R"({"id":")" + id + R"(","kode":")" + prefix + R"(PAI","nama":"Agama Islam",)" +
      R"("agama":{"id":")" + islam + R"(","kode":")" + prefix + R"(ISL","nama":"Islam"},)" + R"("jurusans":[)" +
      R"({"id":")" + ips + R"(","kode":")" + prefix + R"(IPS","nama":"Ilmu Sosial"},)" + R"({"id":")" + ips +
      R"(","kode":")" + prefix + R"(IPS","nama":"Ilmu Sosial"},)" + R"({"id":")" + ipa + R"(","kode":")" + prefix +
      R"(IPA","nama":"Ilmu Alam"}],)" + R"("correctors":[{"id":")" + guru.Id + R"(","name":"Bu Guru","email":")" +
      guru.Email + R"("}]})";
  // Of the four stored major ids three are shown (IPS, IPS, IPA), and of the two correctors one,
  // because the unknown id resolves to nothing in either list.
  auto list = call("GET", "/api/v1/matpels");
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(json::to_json(element(*list, id)), expected);
  // The short list names the field "name", while the full list above says "nama".
  auto select = call("GET", "/api/v1/matpels-select");
  EXPECT_EQ(json::to_json(element(*select, id)),
            R"({"id":")" + id + R"(","kode":")" + prefix + R"(PAI","name":"Agama Islam"})");

  // a deleted major drops out of the list while the stored array keeps it
  ASSERT_EQ(call("DELETE", "/api/v1/jurusans/" + ips)->status, 200);
  auto after = element(*call("GET", "/api/v1/matpels"), id);
  ASSERT_TRUE(after.is_object());
  // Stored were IPS, unknown, IPS, IPA. With IPS deleted both its entries drop out and the unknown
  // one never showed, so only IPA is left.
  EXPECT_EQ(after.at("jurusans").as_array().size(), 1u);
  EXPECT_EQ(test::run_sql("SELECT jurusan_id LIKE " + sql_text("%" + ips + "%") + " FROM matpels WHERE id = " +
                          sql_text(id)),
            "t");

  // an update states everything: lists left out and an empty religion become NULL
  auto put = call("PUT", "/api/v1/matpels/" + id, R"({"kode":")" + prefix + R"(PAI2","name":"Umum","jurusans":[]})");
  ASSERT_EQ(put->status, 200) << put->body;
  // Joining with || turns the whole text to NULL if one part is NULL, hence coalesce or IS NULL
  // around the columns that may be empty. The empty majors list and the absent correctors both end
  // as NULL, and updated_at is still NULL after the change.
  EXPECT_EQ(test::run_sql("SELECT kode_mapel || '|' || coalesce(nama, 'NULL') || '|' || (jurusan_id IS NULL) || '|' "
                          "|| (agama_id IS NULL) || '|' || (correctors IS NULL) || '|' || (updated_at IS NULL) FROM "
                          "matpels WHERE id = " + sql_text(id)),
            prefix + "PAI2|Umum|true|true|true|true");
  // NULL columns keep their shape in the list: the religion is an object of three empty strings,
  // and both lists are [].
  EXPECT_EQ(json::to_json(element(*call("GET", "/api/v1/matpels"), id)),
            R"({"id":")" + id + R"(","kode":")" + prefix +
                R"(PAI2","nama":"Umum","agama":{"id":"","kode":"","nama":""},"jurusans":[],"correctors":[]})");

  auto missing = call("PUT", "/api/v1/matpels/" + util::NewUUID(), R"({"kode":"x","name":"y"})");
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(message_of(*missing), kNotFound);
}

TEST_F(Curriculum, SubjectDeletesStopAtTheFirstUnknownId) {
  for (const char* code : {"A", "B", "C", "D"})
    ASSERT_EQ(call("POST", "/api/v1/matpels", subject_body(code, code, "", {}, {}))->status, 200);
  const std::string a = subject_id("A"), b = subject_id("B"), c = subject_id("C"), d = subject_id("D");

  // The unknown id stands between two real ones. A was deleted before it and stays deleted
  // although the answer is an error, so the list is not undone as a whole; B comes after it and is
  // untouched.
  auto r = call("POST", "/api/v1/matpels-delete", R"({"id":[")" + a + R"(",")" + util::NewUUID() + R"(",")" + b + R"("]})");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(message_of(*r), kNotFound);
  EXPECT_EQ(subject_id("A"), "");
  EXPECT_EQ(subject_id("B"), b);

  // An empty list is answered like an unknown id, not as a success with nothing to do.
  auto empty = call("POST", "/api/v1/matpels-delete", R"({"id":[]})");
  EXPECT_EQ(empty->status, 500);
  EXPECT_EQ(message_of(*empty), kNotFound);

  // the path segment goes as it is: several ids at once
  auto several = call("DELETE", "/api/v1/matpels/" + b + "," + c);
  EXPECT_EQ(several->status, 200) << several->body;
  auto rest = call("POST", "/api/v1/matpels-delete", R"({"id":[")" + d + R"("]})");
  EXPECT_EQ(rest->status, 200) << rest->body;
  // A went with the failed request, B and C through the path, D through the last list: all four
  // are gone.
  EXPECT_EQ(own_subjects(), "0");
}

// ---------------------------------------------------------------- subject import

class CurriculumImport : public Curriculum {
 protected:
  // Empty strings leave their cell unset and an empty row writes no cell at all, which is how the
  // tests make short and blank rows.
  std::string workbook(const std::vector<std::vector<std::string>>& rows, const std::string& sheet = "Sheet1") {
    util::xlsx::Writer w;
    if (sheet != "Sheet1") w.rename_sheet(0, sheet);
    auto& sh = w.sheet(0);
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < rows[r].size(); ++c)
        if (!rows[r][c].empty()) sh.set_text(static_cast<int>(r), static_cast<int>(c), rows[r][c]);
    // The workbook is saved to a file and read back as bytes. The name is unique because parallel
    // tests share the temporary directory.
    const std::string path = std::filesystem::temp_directory_path() / (dbtest::uniq("matpels") + ".xlsx");
    w.save(path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The stream is still open, which POSIX allows on removal, and its content has already been
    // copied to ss.
    std::filesystem::remove(path);
    return ss.str();
  }
  std::optional<HttpResponse> upload(const std::string& bytes, const std::string& field = "master") {
    // The header and the body must use the same boundary, and it must not occur within the
    // uploaded bytes.
    const std::string boundary = "matpel-import-boundary";
    cbt::testing::HttpClient client("127.0.0.1", s->port, 120000);  // the big import takes a while
    return client.request(
        "POST", "/api/v1/matpels-master",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
        cbt::testing::multipart_body(boundary, {{field, "../format-matpel-import.xlsx", bytes, ""}}));
  }
};

TEST_F(CurriculumImport, GoodWorkbookStoresEverySubjectWithItsFitData) {
  const std::string ipa = major("IPA", "Ilmu Alam"), ips = major("IPS", "Ilmu Sosial");
  const std::string islam = religion("1", "Islam");
  const std::string P = prefix;
  // The first row is skipped as a heading. Religion and majors are given by code: "0" leaves the
  // religion NULL, and "IPA, IPS" yields only IPA, because the space after the comma stays part of
  // the second code. The row with two cells gets NULL for both.
  auto r = upload(workbook({{"KODE", "NAMA MAPEL", "AGAMA", "JURUSAN"},
                            {P + "PAI", "Pendidikan Agama Islam", P + "1", P + "IPA," + P + "IPS"},
                            {P + "BIO", "Biologi", "0", P + "IPA, " + P + "IPS"},
                            {P + "SEN", "Seni Budaya"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  // The codes share a prefix, so the order is BIO, PAI, SEN. The workbook has no column for
  // correctors, so they are NULL in each row.
  EXPECT_EQ(test::run_sql("SELECT string_agg(kode_mapel || '|' || nama || '|' || coalesce(agama_id, 'NULL') || '|' || "
                          "coalesce(jurusan_id, 'NULL') || '|' || (correctors IS NULL), ',' ORDER BY kode_mapel) FROM "
                          "matpels WHERE starts_with(kode_mapel, " + sql_text(P) + ")"),
            P + "BIO|Biologi|NULL|[\"" + ipa + "\"]|true," + P + "PAI|Pendidikan Agama Islam|" + islam + "|[\"" + ipa +
                "\",\"" + ips + "\"]|true," + P + "SEN|Seni Budaya|NULL|NULL|true");

  // the same workbook again stores every subject a second time
  ASSERT_EQ(upload(workbook({{"h"}, {P + "SEN", "Seni Budaya"}}))->status, 200);
  // One row from the first upload and one from the second: the import does not match on the code.
  // The heading "h" alone was accepted, so the titles of the columns are not checked.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM matpels WHERE kode_mapel = " + sql_text(P + "SEN")), "2");
}

TEST_F(CurriculumImport, RefusedWorkbooksStoreNothing) {
  const std::string P = prefix;
  struct Case {
    std::string what, bytes, message;  // message "" = any text of the workbook reader
  };
  // In the first two cases a good row comes before the bad one, so a count of 0 afterwards shows
  // that the good row was not kept either.
  const std::vector<Case> cases = {
      {"a row with one column", workbook({{"h"}, {P + "A", "Satu"}, {P + "B"}, {P + "C", "Tiga"}}),
       "invalid format template"},
      {"a blank row between subjects", workbook({{"h"}, {P + "A", "Satu"}, {}, {P + "C", "Tiga"}}),
       "invalid format template"},
      {"no sheet Sheet1", workbook({{"h"}, {P + "A", "Satu"}}, "Mapel"), ""},
      {"not a workbook", "KODE;NAMA\n" + P + "A;Satu\n", ""},
      {"an empty file", "", ""},
  };
  for (const auto& c : cases) {
    auto r = upload(c.bytes);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 500) << c.what;
    EXPECT_EQ(code_of(*r), "01") << c.what;
    // The reader's own errors are known by their prefix; rfind with position 0 returns 0 only if
    // the message begins with it.
    if (c.message.empty())
      EXPECT_EQ(message_of(*r).rfind("xlsx: ", 0), 0u) << c.what << ": " << message_of(*r);
    else
      EXPECT_EQ(message_of(*r), c.message) << c.what;
    // Counted after each case, so a row left behind is blamed on the workbook that left it.
    EXPECT_EQ(own_subjects(), "0") << c.what;
  }
  // The workbook itself is good but sent under the wrong form field. That is a bad request (400),
  // unlike an empty file in the right field, which gets as far as the reader and gives 500.
  auto noFile = upload(workbook({{"h"}, {P + "A", "Satu"}}), "file");
  EXPECT_EQ(noFile->status, 400);
  EXPECT_EQ(noFile->body, "Bad Request");
  EXPECT_EQ(own_subjects(), "0");
}

// More rows than one statement can carry go in several chunks: a row refused late, after the first
// chunk was written, must still leave nothing behind.
TEST_F(CurriculumImport, AFailureLateInABigImportLeavesNoRow) {
  // The trigger sits on the table all tests share and fires for their inserts too, so it refuses
  // only the one code carrying this test's prefix.
  const std::string fn = dbtest::uniq("matpel_refuse");
  const std::string boom = prefix + "BOOM";
  test::run_sql("CREATE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.kode_mapel = " +
                sql_text(boom) + " THEN RAISE EXCEPTION 'refused row'; END IF; RETURN NEW; END $$; CREATE TRIGGER " +
                fn + " BEFORE INSERT ON matpels FOR EACH ROW EXECUTE FUNCTION " + fn + "();");
  // Drops the trigger on every way out of the test, including an ASSERT that returns early. The
  // trigger goes first because it depends on the function.
  struct DropTrigger {
    std::string fn;
    ~DropTrigger() { test::try_sql("DROP TRIGGER IF EXISTS " + fn + " ON matpels; DROP FUNCTION IF EXISTS " + fn + "();"); }
  } drop{fn};

  // PostgreSQL takes at most 65535 parameters in a statement, and 65535 / 8 is 8191 full rows.
  // With full chunks, 9000 rows make one of 8191 and one of 809.
  constexpr int kRows = 9000;  // 8 columns: at most 8191 rows per statement
  std::vector<std::vector<std::string>> rows{{"KODE", "NAMA"}};
  for (int i = 0; i < kRows; ++i) rows.push_back({prefix + std::to_string(i), "Mapel " + std::to_string(i)});
  // Index 0 is the heading, so this is the 8500th subject, beyond the 8191 rows the first
  // statement can hold.
  rows[8500][0] = boom;
  auto r = upload(workbook(rows));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(message_of(*r).find("refused row"), std::string::npos) << message_of(*r);
  EXPECT_EQ(own_subjects(), "0");

  // The same workbook with only the refused code replaced now succeeds, so that code was the sole
  // cause of the failure. This row had been number 8499, hence the new code, which no other row
  // has.
  rows[8500][0] = prefix + "8499b";
  auto ok = upload(workbook(rows));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The workbook has 9001 rows with its heading, and 9000 are stored, so no row is lost or doubled
  // where the chunks meet.
  EXPECT_EQ(own_subjects(), std::to_string(kRows));
}

}  // namespace
