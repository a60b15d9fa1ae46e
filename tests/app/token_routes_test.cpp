// Exam tokens over their routes: generation, the list with its expiry sweep and use counts,
// revocation, the token in force and the permission codes.
#include <gtest/gtest.h>

#include <regex>

#include "app/exam_entry_fixture.hpp"

namespace cbt::entrytest {
namespace {

// The tests count and list the whole tokens table, so it is emptied before and after each one;
// anything else writing tokens to the same database at that time would upset them.
class TokenRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    srv = std::make_unique<EntryServer>(Options{.token_lock = true});
    test::run_sql("DELETE FROM tokens;");
  }
  void TearDown() override {
    // `srv` is still null when SetUp ended before building the server, and the table is then left
    // alone.
    if (srv) test::try_sql("DELETE FROM tokens;");
  }

  // Goes through the route, so each call also runs the expiry sweep and can change what the next
  // one shows. A failed request is reported and gives an empty array, so callers assert the size
  // before they index it.
  boost::json::array list() {
    auto r = srv->admin("GET", "/api/v1/tokens", "0012A");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    auto d = r ? data_of(*r) : boost::json::value();
    return d.is_array() ? d.get_array() : boost::json::array();
  }
  // The lifetime is a setting, text in seconds, and has to be stored before the request that reads
  // it.
  void generate(const std::string& lifetime) {
    srv->settings->put("TOKEN_EXPIRED", lifetime);
    auto r = srv->admin("POST", "/api/v1/tokens", "0012B");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
  }
  // Asks the helper directly, without a listing and its sweep; it throws domain::Failure when no
  // token is in force.
  domain::Token in_force() { return srv->helper.TokenHelper->GetToken(Context::background()); }

  std::unique_ptr<EntryServer> srv;
};

TEST_F(TokenRoutes, GeneratedTokenIsListedAndInForce) {
  generate("3600");
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  const auto& t = rows[0].as_object();
  const std::string code(t.at("token").get_string());
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-Z-]{4}"))) << code;
  EXPECT_EQ(t.at("status").as_int64(), 1);
  EXPECT_EQ(t.at("total_use").as_int64(), 0);
  // Matches a stamp such as "05 Mar 25 09:05 +0700".
  const std::regex stamp(R"(\d\d [A-Z][a-z]{2} \d\d \d\d:\d\d [+-]\d{4})");
  EXPECT_TRUE(std::regex_match(std::string(t.at("created_at").get_string()), stamp));
  EXPECT_TRUE(std::regex_match(std::string(t.at("expired_at").get_string()), stamp));
  // Keys in the record's order.
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so this is the order of the keys in the answer.
  for (const auto& kv : t) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "status", "total_use", "expired_at", "created_at"}));

  auto force = in_force();
  EXPECT_EQ(force.Token, code);
  EXPECT_EQ(force.Status, domain::kTokenValid);
  // The lifetime was 3600 seconds; asking for 59 minutes leaves a minute for the time between
  // generation and this query.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM tokens WHERE expired_at > now() + interval '59 minutes'"), "1");
}

TEST_F(TokenRoutes, EmptyTableListsNothingAndNoTokenIsInForce) {
  auto r = srv->admin("GET", "/api/v1/tokens", "0012A");
  ASSERT_TRUE(r);
  // The raw body is searched because list() also returns an empty array when `data` is null or
  // absent.
  EXPECT_NE(r->body.find("\"data\":[]"), std::string::npos) << r->body;
  try {
    in_force();
    ADD_FAILURE() << "a token was in force";
  } catch (const domain::Failure& e) {
    EXPECT_STREQ(e.what(), "tidak ditemukan token valid, hubungi administrator untuk generate token");
  }
}

// An unreadable or empty lifetime makes a token that is expired from the start; the listing after
// expiry still shows status 1 once, then 0.
TEST_F(TokenRoutes, ExpiredTokenIsSweptByTheSecondListing) {
  for (const std::string bad : {"", "abc"}) {
    test::run_sql("DELETE FROM tokens;");
    generate(bad);
    EXPECT_EQ(test::run_sql("SELECT count(*) FROM tokens WHERE expired_at = created_at"), "1") << bad;
    // Runs before any listing, so it is the expiry time and not a swept status that keeps the
    // token out.
    EXPECT_THROW(in_force(), domain::Failure);
    auto first = list();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].at("status").as_int64(), 1);
    auto second = list();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].at("status").as_int64(), 0);
  }
}

TEST_F(TokenRoutes, OnlyTheLatestExpiryIsInForceAndRevokingItLeavesNone) {
  generate("3600");
  const std::string older = in_force().Id;
  // Made later and with a longer lifetime, so it expires about an hour after the first and takes
  // its place.
  generate("7200");
  auto newest = in_force();
  EXPECT_NE(newest.Id, older);

  auto r = srv->admin("POST", "/api/v1/tokens/" + newest.Id + "/revoke", "0012B");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(code_of(*r), "00");
  // Still the one in force, now revoked: enrolment refuses whatever is typed.
  auto after = in_force();
  EXPECT_EQ(after.Id, newest.Id);
  EXPECT_EQ(after.Status, domain::kTokenRevoked);
  auto rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id").as_string(), newest.Id);  // newest first
  // The older token below still has status 1, yet it does not take over: the token in force is
  // picked by expiry, and a revoked one keeps that place.
  EXPECT_EQ(rows[0].at("status").as_int64(), 0);
  EXPECT_EQ(rows[1].at("status").as_int64(), 1);
}

TEST_F(TokenRoutes, RevokingAnUnknownIdIsNotFound) {
  generate("3600");
  auto r = srv->admin("POST", "/api/v1/tokens/" + util::NewUUID() + "/revoke", "0012B");
  ASSERT_TRUE(r);
  // An unknown id is answered with status 500 and code "01", not with 404.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(in_force().Status, domain::kTokenValid);  // no other token touched
}

TEST_F(TokenRoutes, ListShowsTenNewest) {
  srv->settings->put("TOKEN_EXPIRED", "60");
  // Calls the service itself, since only the listing is under test; 60 seconds keeps the tokens
  // from expiring meanwhile. Twelve are made so that two must be cut.
  for (int i = 0; i < 12; ++i) srv->svc.TokenService->Generate(Context::background());
  EXPECT_EQ(list().size(), 10u);
}

TEST_F(TokenRoutes, PermissionCodes) {
  struct Case {
    std::string method, target, codes;
    int status;
  };
  // Listing needs 0012A, generating and revoking need 0012B, and the first three rows try each
  // route with the other code.
  const std::vector<Case> cases{
      {"GET", "/api/v1/tokens", "0012B", 403},
      {"POST", "/api/v1/tokens", "0012A", 403},
      {"POST", "/api/v1/tokens/x/revoke", "0012A", 403},
      {"GET", "/api/v1/tokens", "0012A", 200},
      {"POST", "/api/v1/tokens/x/revoke", "0012B", 500},  // past the guard: no token "x"
  };
  for (const auto& c : cases) {
    auto r = srv->admin(c.method, c.target, c.codes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
  }
  // Without a sign-in the answer is 401, before any permission code matters; 403 is for a
  // signed-in administrator lacking the code.
  auto anon = srv->call("GET", "/api/v1/tokens");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

}  // namespace
}  // namespace cbt::entrytest
