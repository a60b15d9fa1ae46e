// Sign-in, token check and sign-out over HTTP against the test database.
#include <gtest/gtest.h>

#include "app/auth_fixture.hpp"

namespace {

using namespace cbt;
using namespace cbt::authtest;

// Drives administrator sign-in, token check, sign-out and the permission guard over HTTP, with
// each test building its own AuthServer. Accounts are written straight into the users table; a
// sign-in then yields a raw token, which later requests carry as a bearer header. Several tests
// also query personal_access_tokens, so that the stored state is checked along with the answer.
// The server answers from a cache as well as from the database, so it matters whether a row or a
// cache entry was changed, and through which server.
constexpr const char* kNotFound = "user tidak ditemukan";
constexpr const char* kUnresolved = "error when solve user credential";

TEST(AuthApi, SignInGivesTokenAndMapWithoutRoleAndTheCheckGivesTheRole) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto u = s.add_user("EVIL", "rahasia-123", "Kepala");
  auto r = s.sign_in(u.Email, "rahasia-123");
  // No HTTP answer gives an empty optional, so the test has to stop here before r is dereferenced.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  auto data = data_of(*r);
  const std::string token = field_text(data, "token");
  ASSERT_EQ(token.size(), 64u);
  // npos means that no character lies outside the alphabet. An empty token would give npos too,
  // which the length check before it rules out.
  EXPECT_EQ(token.find_first_not_of(util::kRandomAlphabet), std::string::npos);
  const auto& user = data.at("user");
  EXPECT_EQ(field_text(user, "id"), u.Id);
  EXPECT_EQ(field_text(user, "name"), "Kepala");
  EXPECT_EQ(field_text(user, "email"), u.Email);
  EXPECT_EQ(field_text(user, "role"), "");  // empty in the sign-in answer, even for a head master
  // Asserted first because as_object() throws on any other kind of value.
  ASSERT_TRUE(user.at("menus").is_object());
  EXPECT_TRUE(user.at("menus").as_object().contains("0007A"));
  EXPECT_EQ(user.at("menus").at("0007A"), boost::json::value(true));

  // only the digest is stored, with the fixed type and name
  EXPECT_EQ(test::run_sql("SELECT tokenable_type || '|' || name || '|' || token FROM personal_access_tokens "
                          "WHERE tokenable_id = '" + u.Id + "'"),
            "User|Personal Access Token|" + util::GetHash(token));
  // The raw token must not be found in the column; together with the digest above, this shows that
  // a row alone does not give a usable token.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM personal_access_tokens WHERE token = '" + token + "'"), "0");

  auto v = s.as(token, "GET", "/api/v1/token/validate");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->status, 200) << v->body;
  EXPECT_EQ(field_text(data_of(*v), "role"), "EVIL");
  EXPECT_EQ(field_text(data_of(*v), "id"), u.Id);
  EXPECT_TRUE(data_of(*v).at("menus").as_object().contains("0003B"));
}

// Status, code, message and data are the same in each case, so a caller cannot tell an unknown
// address from a wrong password.
TEST(AuthApi, EveryFailedSignInAnswersTheSameText) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto u = s.add_user("EVIL", "rahasia-123");
  auto locked = s.add_user("EVIL");
  test::run_sql("UPDATE users SET password = '!' WHERE id = '" + locked.Id + "'");  // no bcrypt hash
  std::string upper = u.Email;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string what, email, password;
  };
  // The long password is 11 + 70 = 81 bytes, more than the 72 that bcrypt takes in; it starts with
  // the right password and must still fail. In the last case the password equals the stored text,
  // which must not count as a match.
  for (const auto& c : std::vector<Case>{{"unknown e-mail", "nobody-" + u.Email, "rahasia-123"},
                                         {"wrong password", u.Email, "rahasia-124"},
                                         {"empty password", u.Email, ""},
                                         {"e-mail in other case", upper, "rahasia-123"},
                                         {"password past 72 bytes", u.Email, "rahasia-123" + std::string(70, 'x')},
                                         {"stored value is no hash", locked.Email, "!"}}) {
    auto r = s.sign_in(c.email, c.password);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what;
    EXPECT_EQ(code_of(*r), "01") << c.what;
    EXPECT_EQ(message_of(*r), kNotFound) << c.what;
    // data_of gives null for a missing field, so this also checks that "data" is present as an
    // empty string.
    EXPECT_EQ(data_of(*r), boost::json::value("")) << c.what;
  }
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM personal_access_tokens WHERE tokenable_id IN ('" + u.Id + "','" +
                          locked.Id + "')"),
            "0");
}

// These bodies are refused with plain text instead of the JSON envelope, so the whole body is
// compared and not a message field.
TEST(AuthApi, UnbindableSignInBodiesGetABare400) {
  CBT_REQUIRE_DB();
  AuthServer s;
  const cbt::testing::HeaderList asJson{{"Content-Type", "application/json"}};
  struct Case {
    std::string what;
    cbt::testing::HeaderList headers;
    std::string body;
  };
  // The last body is well-formed JSON; its content type is what sets it apart from the other rows.
  for (const auto& c : std::vector<Case>{{"empty body", asJson, ""},
                                         {"malformed", asJson, "{\"email\":"},
                                         {"number for a text", asJson, "{\"email\":5,\"password\":\"x\"}"},
                                         {"form content type", {{"Content-Type", "text/plain"}}, "{\"email\":\"a\"}"}}) {
    auto r = s.call("POST", "/api/v1/token/generate", c.headers, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what;
    EXPECT_EQ(r->body, "Bad Request") << c.what;
  }
}

TEST(AuthApi, HashesOfThe2yFamilySignIn) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto u = s.add_user("EVAL");
  // "U*U" under a fixed salt, as published with crypt_blowfish
  test::run_sql("UPDATE users SET password = '$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW' "
                "WHERE id = '" + u.Id + "'");
  // The update replaced the hash that add_user stored, so the fixture's default password no longer
  // applies. The second password differs in its last character, which shows that the hash is
  // really compared.
  EXPECT_FALSE(s.token(u.Email, "U*U").empty());
  EXPECT_TRUE(s.token(u.Email, "U*V").empty());
}

// E-mail and password are right here, so what fails is the lookup of the role's map. That answers
// 500, unlike the 400 for wrong credentials.
TEST(AuthApi, RoleWithoutPermissionMapCannotSignIn) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto u = s.add_user("NOMAP");
  auto r = s.sign_in(u.Email, "rahasia-123");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(message_of(*r), "Entry not found");
}

TEST(AuthApi, SignOutEndsOnlyThatTokenAndAtOnce) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto u = s.add_user("EVIL");
  const std::string a = s.token(u.Email), b = s.token(u.Email);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);
  // The token has to work before the sign-out; otherwise the refusal afterwards would prove
  // nothing.
  ASSERT_EQ(s.as(a, "GET", "/api/v1/token/validate")->status, 200);

  auto out = s.as(a, "GET", "/api/v1/token/revoke");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200) << out->body;
  EXPECT_EQ(code_of(*out), "00");
  EXPECT_EQ(data_of(*out), boost::json::value(""));

  auto again = s.as(a, "GET", "/api/v1/token/validate");
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(message_of(*again), kUnresolved);
  // A second sign-out gets the text of the failed token check, as the token no longer leads to an
  // account.
  auto twice = s.as(a, "GET", "/api/v1/token/revoke");
  EXPECT_EQ(twice->status, 400);
  EXPECT_EQ(message_of(*twice), kUnresolved);
  EXPECT_EQ(s.as(b, "GET", "/api/v1/token/validate")->status, 200);
  // Two sign-ins stored two rows and one was revoked, so the row of b is left.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM personal_access_tokens WHERE tokenable_id = '" + u.Id + "'"), "1");
}

TEST(AuthApi, TokensOutliveARestartAndACachedOneItsRow) {
  CBT_REQUIRE_DB();
  AuthServer second;  // owns the account; its cache never sees the sign-in
  auto u = second.add_user("OPRA");
  std::string token;
  {
    // This server's destructor deletes just the accounts registered with it. The account belongs
    // to the outer server, so it and its token row outlast this scope.
    AuthServer first;
    token = first.token(u.Email);
    ASSERT_FALSE(token.empty());
  }
  // a server with an empty cache, as after a restart
  auto v = second.as(token, "GET", "/api/v1/token/validate");
  ASSERT_EQ(v->status, 200) << v->body;
  EXPECT_EQ(field_text(data_of(*v), "role"), "OPRA");

  // the check cached the account again: deleting the row directly leaves the session working
  test::run_sql("DELETE FROM personal_access_tokens WHERE token = '" + util::GetHash(token) + "'");
  // With the row gone, this answer can come from the cache alone. Ending a session therefore takes
  // a sign-out through the server, as in the test before.
  EXPECT_EQ(second.as(token, "GET", "/api/v1/token/validate")->status, 200);
}

TEST(AuthApi, PermissionCodesOfTheRoleDecideAtEveryRequest) {
  CBT_REQUIRE_DB();
  AuthServer s;
  // A role code of its own, so that changing its map below does not disturb tests that use the
  // shared roles.
  const std::string role = s.role({"0007A"});
  auto u = s.add_user(role);
  const std::string t = s.token(u.Email);
  ASSERT_FALSE(t.empty());

  // The users route accepts the code 0007A and the menus route does not. Once the map holds 0002A
  // instead, the two answers change places for the same token.
  EXPECT_EQ(s.as(t, "GET", "/api/v1/users")->status, 200);
  auto refused = s.as(t, "GET", "/api/v1/menus");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(code_of(*refused), "01");
  EXPECT_EQ(message_of(*refused), "oops.., kamu tidak diizinkan untuk mengakses menu ini");
  EXPECT_EQ(s.as(t, "GET", "/api/v1/users-select")->status, 200);  // no code: any administrator

  // a changed map applies at once, without signing in again
  s.svc.RoleMenuService->Store(Context::background(), {role, {"0002A"}});
  EXPECT_EQ(s.as(t, "GET", "/api/v1/users")->status, 403);
  EXPECT_EQ(s.as(t, "GET", "/api/v1/menus")->status, 200);

  // the map vanishing between the two guards: the permission guard answers the cache's miss
  s.cache->Delete("x-menu-" + role);
  auto gone = s.as(t, "GET", "/api/v1/menus");
  EXPECT_EQ(gone->status, 400);  // the token check needs the map already
  EXPECT_EQ(message_of(*gone), kUnresolved);
}

TEST(AuthApi, ExamClientSecretTest) {
  CBT_REQUIRE_DB();
  AuthServer s;
  // The settings copy starts empty and gives "" for the secret. An unset secret must refuse the
  // request, not let it through.
  EXPECT_EQ(s.as("anything", "GET", "/api/v1/token-browser/validate")->status, 401);  // no secret set
  s.settings->put("SECRET_QORV_BROWSER", "qorv-secret");
  auto ok = s.as("qorv-secret", "GET", "/api/v1/token-browser/validate");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "OK");
  // Differs from the secret only in the case of its last letter, so the comparison has to be
  // exact.
  auto bad = s.as("qorv-secreT", "GET", "/api/v1/token-browser/validate");
  EXPECT_EQ(bad->status, 401);
  EXPECT_EQ(bad->body, "Unauthorized");
}

}  // namespace
