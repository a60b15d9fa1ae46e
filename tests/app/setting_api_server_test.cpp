// The settings routes on the real binary: start-up loads the copy, the real guard admits a signed-in
// head master, and a change reaches the public package at once.
#include <gtest/gtest.h>

#include "app/admin_fixture.hpp"

namespace cbt::admintest {
namespace {

// Follows one setting, INSTANT_CITY, through a running server: its old value is read, a signed-in
// PATCH changes it, three reads must show the new city, a PATCH without a token must leave it
// alone, and a last PATCH puts the old value back. The steps depend on this order. The lookup
// answers with a marker text when the data is no list or lacks the code, so a comparison fails
// with a readable value.
std::string value_in(const boost::json::value& data, const std::string& code) {
  if (!data.is_array()) return "<not a list>";
  for (auto& e : data.as_array())
    if (text_of(e.at("code")) == code) return text_of(e.at("value"));
  return "<absent>";
}

TEST(SettingsOnTheServer, ChangesReachThePackagesAtOnce) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();

  auto r = srv.call("GET", "/api/v1/settings?pc=vvFPPTu-dashboard-admin");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string before = value_in(data_of(*r), "INSTANT_CITY");
  // The test must stop here if the code is missing, or the last PATCH would send the marker text
  // as the city.
  ASSERT_NE(before, "<absent>");

  // A fresh UUID keeps the city different from what an earlier run may have left, so a match
  // proves this PATCH took effect.
  const std::string city = "Kota " + util::NewUUID();
  r = srv.as(token, "PATCH", "/api/v1/settings", "[{\"code\":\"INSTANT_CITY\",\"value\":\"" + city + "\"}]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  r = srv.call("GET", "/api/v1/settings?pc=vvFPPTu-dashboard-admin");
  ASSERT_TRUE(r);
  EXPECT_EQ(value_in(data_of(*r), "INSTANT_CITY"), city);
  r = srv.call("GET", "/api/v1/settings?pc=or1F6hqi-exam-site");
  ASSERT_TRUE(r);
  EXPECT_EQ(value_in(data_of(*r), "INSTANT_CITY"), city);
  r = srv.as(token, "GET", "/api/v1/settings/codes?pc=INSTANT_CITY");
  ASSERT_TRUE(r);
  EXPECT_EQ(value_in(data_of(*r), "INSTANT_CITY"), city);

  // without a token nothing changes
  r = srv.call("PATCH", "/api/v1/settings", {{"Content-Type", "application/json"}},
               "[{\"code\":\"INSTANT_CITY\",\"value\":\"x\"}]");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
  // The status alone would not show that the row was spared, so the table is read directly.
  EXPECT_EQ(test::run_sql("SELECT value FROM settings WHERE code = 'INSTANT_CITY'"), city);

  r = srv.as(token, "PATCH", "/api/v1/settings",
             "[{\"code\":\"INSTANT_CITY\",\"value\":" + json::quote(before) + "}]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace cbt::admintest
