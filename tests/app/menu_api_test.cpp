// Menus and role permissions over HTTP against the test database.
#include <gtest/gtest.h>

#include <optional>

#include "app/auth_fixture.hpp"
#include "app/lock_holder.hpp"

namespace {

using namespace cbt;
using namespace cbt::authtest;

TEST(MenuApi, MenusListInTheirOrder) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto u = s.add_user("EVIL");
  auto r = s.as(s.token(u.Email), "GET", "/api/v1/menus");
  ASSERT_EQ(r->status, 200) << r->body;
  const auto data = data_of(*r);
  const auto& list = data.as_array();
  ASSERT_EQ(list.size(), 25u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string code = std::to_string(i + 1);
    code.insert(0, 4 - code.size(), '0');
    EXPECT_EQ(field_text(list[i], "code"), code);
    EXPECT_EQ(list[i].as_object().size(), 2u);
  }
  EXPECT_EQ(field_text(list[0], "title"), "Peserta");
}

TEST(MenuApi, StoringARoleReplacesItsCodesAndItsMap) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto admin = s.add_user("EVIL");
  const std::string t = s.token(admin.Email);
  const std::string role = s.role({"0001A"});

  auto r = s.as(t, "POST", "/api/v1/role-menus", R"({"code":")" + role + R"(","menus":["0010A","0002A","0010A"]})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(data_of(*r), boost::json::value(""));
  EXPECT_EQ(s.cache->Get("x-menu-" + role), R"({"0002A":true,"0010A":true})");

  auto list = s.as(t, "GET", "/api/v1/role-menus");
  ASSERT_EQ(list->status, 200);
  bool seen = false;
  const auto listed = data_of(*list);
  for (const auto& e : listed.as_array()) {
    if (field_text(e, "code") != role) continue;
    seen = true;
    EXPECT_EQ(json::to_json(e.at("menus")), R"(["0010A","0002A","0010A"])");  // as stored, twice
  }
  EXPECT_TRUE(seen);

  // an empty list removes every row; the role then appears nowhere and its map is empty
  ASSERT_EQ(s.as(t, "POST", "/api/v1/role-menus", R"({"code":")" + role + R"(","menus":[]})")->status, 200);
  EXPECT_EQ(s.cache->Get("x-menu-" + role), "{}");
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM role_menus WHERE role_code = '" + role + "'"), "0");
  const auto after = data_of(*s.as(t, "GET", "/api/v1/role-menus"));
  for (const auto& e : after.as_array())
    EXPECT_NE(field_text(e, "code"), role);

  auto bad = s.as(t, "POST", "/api/v1/role-menus", R"({"code":")" + role + R"(","menus":"0010A"})");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Bad Request");
}

// Two saves of one role at once, both held at the role's rows until both wait: the role ends with
// exactly one of the two sets, never their union (a revoked code would stay), and the cached map is
// that set. A save whose insert fails leaves the rows and the map as they were.
TEST(MenuApi, SavesOfOneRoleAtOnceEndWithOneSet) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto admin = s.add_user("EVIL");
  const std::string t = s.token(admin.Email);
  const std::string role = s.role({"0001A", "0002A"});
  const std::string rows = "SELECT string_agg(menu_code, ',' ORDER BY id) FROM role_menus WHERE role_code = " +
                           sql_text(role);
  struct Save {
    std::string menus, stored, map;
  };
  const std::vector<Save> saves{
      {R"(["0010A","0010B"])", "0010A,0010B", R"({"0010A":true,"0010B":true})"},
      {R"(["0020A"])", "0020A", R"({"0020A":true})"},
  };
  std::vector<std::optional<HttpResponse>> answers(saves.size());
  {
    locktest::LockHolder other(s.db);
    other.run("SELECT id FROM role_menus WHERE role_code = " + sql_text(role) + " FOR UPDATE");
    std::vector<std::function<void()>> requests;
    for (std::size_t i = 0; i < saves.size(); ++i)
      requests.push_back([&, i] {
        answers[i] = s.as(t, "POST", "/api/v1/role-menus", R"({"code":")" + role + R"(","menus":)" + saves[i].menus + "}");
      });
    ASSERT_TRUE(other.release_once_waited(requests)) << "the saves never both waited";
  }
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
  }
  const std::string stored = rows_text(s.db, rows);
  const auto last = std::find_if(saves.begin(), saves.end(), [&](const Save& v) { return v.stored == stored; });
  ASSERT_NE(last, saves.end()) << "stored: " << stored;
  EXPECT_EQ(s.cache->Get("x-menu-" + role), last->map);

  // invalid UTF-8 is refused by the database at the insert, after the delete ran
  EXPECT_ANY_THROW(s.svc.RoleMenuService->Store(Context::background(), {role, {"0030A", "\xff"}}));
  EXPECT_EQ(rows_text(s.db, rows), stored);
  EXPECT_EQ(s.cache->Get("x-menu-" + role), last->map);
}

TEST(MenuApi, StoredNewRoleCanSignIn) {
  CBT_REQUIRE_DB();
  AuthServer s;
  auto admin = s.add_user("EVIL");
  const std::string t = s.token(admin.Email);
  const std::string role = dbtest::uniq("NEW");
  auto u = s.add_user(role);
  EXPECT_TRUE(s.token(u.Email).empty());  // no map yet
  ASSERT_EQ(s.as(t, "POST", "/api/v1/role-menus", R"({"code":")" + role + R"(","menus":["0025A"]})")->status, 200);
  const std::string ut = s.token(u.Email);
  EXPECT_FALSE(ut.empty());
  test::run_sql("DELETE FROM role_menus WHERE role_code = '" + role + "'");
}

}  // namespace
