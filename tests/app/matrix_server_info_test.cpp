// Server information: the public route with the server's clock, host name and version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "app/admin_fixture.hpp"
#include "util/time.hpp"

namespace cbt::admintest {
namespace {

// Clock and host name are passed in as functions, so the first part tests fixed values; the second
// part goes through the route with the real ones.
TEST(ServerInfo, ClockHostAndVersion) {
  // the local wall clock with leading zeros, whatever the date
  struct Case {
    const char* local;
    const char* shown;
  };
  for (const Case& c : {Case{"2024-03-07 09:05:03", "09:05:03"}, Case{"2024-12-31 23:59:59", "23:59:59"},
                        Case{"2025-01-01 00:00:07.9", "00:00:07"}}) {
    // Parsed as local time and shown as local time, so the result does not depend on the time zone
    // of the machine.
    auto at = timeutil::parse_local_datetime(c.local);
    ASSERT_TRUE(at) << c.local;
    auto svc = service::NewMatrixService([us = *at] { return us; }, [] { return std::string(); });
    auto d = svc->Index(Context::background());
    // Fractions of a second are cut off, not rounded: 00:00:07.9 shows as 00:00:07.
    EXPECT_EQ(d.ServerTime, c.shown) << c.local;
    EXPECT_EQ(d.ServerHost, "");
    EXPECT_EQ(d.QorvVersion, "4.7.0");
  }

  Options o;
  // The route has to answer without a database.
  o.database = false;
  AdminServer srv(o);
  auto r = srv.call("GET", "/api/v1/matrix");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  char host[256] = {};
  // One byte less than the buffer, so the last zero stays and the name is terminated even if it
  // gets cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r->body, m,
                                std::regex("\"data\":\\{\"server_time\":\"(\\d\\d:\\d\\d:\\d\\d)\",\"server_host\":\"([^\"]*)\","
                                           "\"qorv_version\":\"4\\.7\\.0\"\\}")))
      << r->body;
  EXPECT_EQ(m[2].str(), host);
}

}  // namespace
}  // namespace cbt::admintest

namespace cbt::admintest {
namespace {

// Runs against a started server process and sends no credentials with either request.
TEST(PublicInfoOnTheServer, MatrixAndFeaturesNeedNoToken) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  auto r = srv.call("GET", "/api/v1/matrix");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(text_of(data_of(*r).at("qorv_version")), "4.7.0") << r->body;
  r = srv.call("GET", "/api/v1/info-features");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(data_of(*r).is_object()) << r->body;
}

}  // namespace
}  // namespace cbt::admintest
