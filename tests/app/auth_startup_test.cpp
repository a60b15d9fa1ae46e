// The real server binary: start-up loads the role permissions (or ends), and the seeded role
// codes guard the routes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/auth_fixture.hpp"
#include "support/server_process.hpp"

namespace {

using namespace cbt;
using namespace cbt::authtest;

// A path that cannot be opened gives an empty string and no error, because the state of the stream
// is not looked at.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AuthStartup, SeededRolePermissionsGuardTheRoutes) {
  CBT_REQUIRE_DB();
  test::ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();

  std::vector<std::string> ids;
  // Writes the account straight into the users table, since signing in over the API needs one that
  // exists. The password goes in hashed, while sign_in sends it plain. The id is kept in ids so
  // that the end of the test can remove the row.
  auto make = [&](const std::string& role) {
    const std::string id = util::NewUUID(), email = dbtest::uniq("start_" + role) + "@sekolah.test";
    test::run_sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + id + "', 'S', '" +
                  email + "', '" + util::HashPassword("pw-start", 4) + "', '" + role + "', now())");
    ids.push_back(id);
    return email;
  };
  const std::string head = make("EVIL"), oper = make("OPRA");
  // Returns the token, or an empty string when there is no answer or the status is not 200. The
  // two assertions below then stop the test before a request goes out with an empty Bearer token.
  auto sign_in = [&](const std::string& email) {
    auto r = cbt::testing::http_request(srv.port(), "POST", "/api/v1/token/generate",
                                        {{"Content-Type", "application/json"}},
                                        R"({"email":")" + email + R"(","password":"pw-start"})");
    return r && r->status == 200 ? field_text(data_of(*r), "token") : std::string();
  };
  const std::string th = sign_in(head), to = sign_in(oper);
  ASSERT_FALSE(th.empty()) << srv.stderr_text();
  ASSERT_FALSE(to.empty());

  auto get = [&](const std::string& token, const std::string& path) {
    return cbt::testing::http_request(srv.port(), "GET", path, {{"Authorization", "Bearer " + token}});
  };
  EXPECT_EQ(get(th, "/api/v1/users")->status, 200);
  EXPECT_EQ(get(th, "/api/v1/menus")->status, 200);
  auto refused = get(to, "/api/v1/users");  // the operator's seeded codes lack 0007A
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(message_of(*refused), "oops.., kamu tidak diizinkan untuk mengakses menu ini");
  // The same token is accepted here, which shows that the 403 above came from a missing permission
  // and not from a bad sign-in. A request without a token gets 401 instead.
  EXPECT_EQ(get(to, "/api/v1/users-select")->status, 200);
  auto none = cbt::testing::http_request(srv.port(), "GET", "/api/v1/users");
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(message_of(*none), "unauthenticated");

  srv.stop();
  // The accounts sit in a database this test did not create, so it deletes its own rows: first the
  // tokens that refer to the user by tokenable_id, then the user.
  for (const auto& id : ids)
    test::run_sql("DELETE FROM personal_access_tokens WHERE tokenable_id = '" + id + "'; DELETE FROM users WHERE id = '" +
                  id + "'");
}

// Every answer of the real server tells the browser to keep to the labelled type, and the
// applications' pages refuse to be framed by another origin; the stored file keeps its attachment
// header and the envelope its open CORS.
TEST(AuthStartup, AnswersRefuseSniffingAndThePagesRefuseForeignFrames) {
  CBT_REQUIRE_DB();
  test::ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  {
    // The stream is a temporary, destroyed at the end of the statement; that flushes and closes
    // the file before the first request asks for it.
    std::ofstream(srv.storage_path() + "/note.txt") << "alert(1)";
  }
  struct Case {
    const char* what;
    const char* path;
    int status;
    bool page;
  };
  const Case cases[] = {
      {"administrators' page", "/adm/", 200, true},
      {"participants' page", "/", 200, true},
      {"envelope", "/api/v1/info-features", 200, false},
      {"refused envelope", "/api/v1/users", 401, false},
      {"stored file", "/wormhole/note.txt", 200, false},
      {"bare status", "/wormhole/none.txt", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cbt::testing::http_request(srv.port(), "GET", c.path, {{"Origin", "https://elsewhere.test"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    const std::string* nosniff = r->header("X-Content-Type-Options");
    ASSERT_TRUE(nosniff);
    EXPECT_EQ(*nosniff, "nosniff");
    const std::string* frame = r->header("X-Frame-Options");
    const std::string* csp = r->header("Content-Security-Policy");
    if (c.page) {
      ASSERT_TRUE(frame && csp);
      EXPECT_EQ(*frame, "SAMEORIGIN");
      EXPECT_EQ(*csp, "frame-ancestors 'self'");
    }
    // Both /api/ cases pass through here, so the open CORS header is required on the 401 answer as
    // much as on the 200 one.
    if (std::string_view(c.path).starts_with("/api/")) {
      ASSERT_TRUE(r->header("Access-Control-Allow-Origin"));
      EXPECT_EQ(*r->header("Access-Control-Allow-Origin"), "*");
    }
    // The field what is a char pointer; the string_view compares the text, where == on two
    // pointers would compare addresses.
    if (std::string_view(c.what) == "stored file") {
      ASSERT_TRUE(r->header("Content-Disposition"));
      EXPECT_EQ(*r->header("Content-Disposition"), "attachment; filename=\"note.txt\"");
      EXPECT_EQ(r->body, "alert(1)");
    }
  }
  srv.stop();
}

TEST(AuthStartup, UnreadablePermissionsEndTheStart) {
  CBT_REQUIRE_DB();
  // A database holding the settings but no role permissions.
  const std::string name = dbtest::uniq("auth_noperm");
  test::run_sql("CREATE DATABASE " + name);
  test::run_sql(read_file(std::string(CBT_SOURCE_DIR) + "/db/schema/01_core.sql"), name);

  test::ServerProcess srv;
  srv.set("DB_NAME", name);
  ASSERT_TRUE(srv.start(std::chrono::seconds(30), false));
  auto code = srv.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE((srv.stdout_text() + srv.stderr_text()).find("error initialize authorization checking"),
            std::string::npos)
      << srv.stderr_text();
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  test::try_sql("DROP DATABASE " + name + " WITH (FORCE)");
}

}  // namespace
