// Shortcuts on the real binary behind the real token and permission guards: two head masters
// never see or delete each other's.
#include <gtest/gtest.h>

#include "app/admin_fixture.hpp"

namespace cbt::admintest {
namespace {

// Signs in two head masters on one running server and lets the second try to see and delete a
// shortcut of the first. Listings are reduced to their names; a missing answer or a non-list
// becomes a one-element marker list, so a check for an empty list cannot pass by accident.
std::vector<std::string> names_of(const std::optional<cbt::testing::HttpResponse>& r) {
  std::vector<std::string> out;
  if (!r) return {"<no answer>"};
  auto d = data_of(*r);
  if (!d.is_array()) return {"<not a list> " + r->body};
  for (auto& e : d.as_array()) out.push_back(text_of(e.at("name")));
  return out;
}

TEST(ShortcutsOnTheServer, AnotherAdministratorsStayHiddenAndInPlace) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string alice = srv.head_master();
  const std::string bob = srv.head_master();
  ASSERT_FALSE(alice.empty() || bob.empty()) << srv.process.stderr_text();

  auto r = srv.as(alice, "POST", "/api/v1/shortcuts", "{\"name\":\"Bank soal\",\"destination\":\"/bank\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  r = srv.as(alice, "GET", "/api/v1/shortcuts");
  // This must hold before the next line, which takes the id from the first element.
  ASSERT_EQ(names_of(r), std::vector<std::string>{"Bank soal"});
  const std::string id = text_of(data_of(*r).as_array()[0].at("id"));

  EXPECT_TRUE(names_of(srv.as(bob, "GET", "/api/v1/shortcuts")).empty());
  r = srv.as(bob, "DELETE", "/api/v1/shortcuts/" + id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Bob's delete was answered with 200, so only Alice's own list can prove that nothing was
  // removed.
  EXPECT_EQ(names_of(srv.as(alice, "GET", "/api/v1/shortcuts")), std::vector<std::string>{"Bank soal"});

  r = srv.as(alice, "DELETE", "/api/v1/shortcuts/" + id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(names_of(srv.as(alice, "GET", "/api/v1/shortcuts")).empty());

  r = srv.call("GET", "/api/v1/shortcuts");
  ASSERT_TRUE(r);
  // Without a token the list is refused; the exact status is left open.
  EXPECT_NE(r->status, 200);
}

}  // namespace
}  // namespace cbt::admintest
