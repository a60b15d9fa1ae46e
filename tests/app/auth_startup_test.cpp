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
  auto make = [&](const std::string& role) {
    const std::string id = util::NewUUID(), email = dbtest::uniq("start_" + role) + "@sekolah.test";
    test::run_sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + id + "', 'S', '" +
                  email + "', '" + util::HashPassword("pw-start", 4) + "', '" + role + "', now())");
    ids.push_back(id);
    return email;
  };
  const std::string head = make("EVIL"), oper = make("OPRA");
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
  EXPECT_EQ(get(to, "/api/v1/users-select")->status, 200);
  auto none = cbt::testing::http_request(srv.port(), "GET", "/api/v1/users");
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(message_of(*none), "unauthenticated");

  srv.stop();
  for (const auto& id : ids)
    test::run_sql("DELETE FROM personal_access_tokens WHERE tokenable_id = '" + id + "'; DELETE FROM users WHERE id = '" +
                  id + "'");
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
  test::try_sql("DROP DATABASE " + name + " WITH (FORCE)");
}

}  // namespace
