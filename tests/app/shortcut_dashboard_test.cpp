// Dashboard shortcuts through their routes, service, repository (test database) and storage helper.
#include <gtest/gtest.h>

#include <regex>

#include "app/admin_fixture.hpp"

namespace cbt::admintest {
namespace {

// Creates, lists and deletes shortcuts over HTTP as made-up users, with the permission codes
// passed along in each call. The fixture gives every test its own server and two fresh user names;
// create and list wrap the POST and GET routes, and the tests build on them to check ownership,
// icon files, refused bodies and permission codes. Ids and icon paths are known only from a
// listing, so a test creates first, lists next and deletes last.
constexpr const char* kAll = "0025A,0025B,0025C";

struct Listed {
  std::string id, name, destination, icon;
};

class ShortcutRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    srv_ = std::make_unique<AdminServer>();
    // The UUIDs keep shortcuts left by other tests or runs out of the lists, so exact sizes can be
    // asserted.
    alice_ = "alice-" + util::NewUUID();
    bob_ = "bob-" + util::NewUUID();
  }

  // The route answers without the new id, so a caller must use list to learn it. A failed ASSERT
  // leaves only this function; the calling test goes on.
  void create(const std::string& user, const std::string& body) {
    auto r = srv_->as(user, "POST", "/api/v1/shortcuts", body, kAll);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    EXPECT_EQ(text_of(data_of(*r)), "");
  }
  // Returns the user's shortcuts sorted by name, or an empty list after a recorded failure. EXPECT
  // is used because GoogleTest's ASSERT macros cannot return from a function that yields a value.
  std::vector<Listed> list(const std::string& user) {
    auto r = srv_->as(user, "GET", "/api/v1/shortcuts", "", kAll);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    std::vector<Listed> out;
    auto data = r ? data_of(*r) : boost::json::value();
    EXPECT_TRUE(data.is_array()) << (r ? r->body : "");
    if (!data.is_array()) return out;
    for (auto& e : data.as_array())
      out.push_back({text_of(e.at("id")), text_of(e.at("name")), text_of(e.at("destination")), text_of(e.at("icon"))});
    // Tests pick entries by position, so the order must not depend on the server: "" sorts before
    // "Bank soal", and that before "Jadwal".
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
  }

  std::unique_ptr<AdminServer> srv_;
  std::string alice_, bob_;
};

TEST_F(ShortcutRoutes, EachAdministratorSeesOnlyHisOwn) {
  // The destination is itself JSON text with quotes, angle brackets and an ampersand, and it must
  // come back unchanged.
  const std::string destination = "{\"name\":\"banksoal\",\"query\":{\"q\":\"<b>&\"}}";
  create(alice_, "{\"name\":\"Bank soal\",\"destination\":" + json::quote(destination) + ",\"icon64\":\"" +
                     data_url("image/png", make_picture(false)) + "\"}");
  create(alice_, "{\"name\":\"Jadwal\",\"destination\":\"/jadwal\"}");
  create(alice_, "{\"name\":\"\",\"destination\":\"\",\"icon64\":\"\"}");  // stored as it is
  create(bob_, "{\"name\":\"Hasil\",\"destination\":\"/hasil\"}");

  auto mine = list(alice_);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].name, "");
  EXPECT_EQ(mine[0].destination, "");
  EXPECT_EQ(mine[1].name, "Bank soal");
  EXPECT_EQ(mine[1].destination, destination);
  const std::string icon = storage_path_of(mine[1].icon);
  EXPECT_TRUE(std::regex_match(icon, std::regex("shortcut-icons/[0-9a-f-]{36}\\.png"))) << mine[1].icon;
  EXPECT_TRUE(is_png(cbt::testing::read_file(srv_->storage / icon)));
  EXPECT_EQ(mine[2].name, "Jadwal");
  EXPECT_EQ(mine[2].icon, "");
  // Ids are 26 characters from digits and capitals without I, L, O and U.
  for (auto& s : mine) EXPECT_TRUE(std::regex_match(s.id, std::regex("[0-9A-HJKMNP-TV-Z]{26}"))) << s.id;

  auto his = list(bob_);
  ASSERT_EQ(his.size(), 1u);
  EXPECT_EQ(his[0].name, "Hasil");

  auto r = srv_->as("nobody-" + util::NewUUID(), "GET", "/api/v1/shortcuts", "", kAll);
  ASSERT_TRUE(r);
  // A user without shortcuts must get an empty array, not null, so the raw body is compared.
  EXPECT_NE(r->body.find("\"data\":[]"), std::string::npos) << r->body;
}

TEST_F(ShortcutRoutes, DeleteTouchesOnlyTheCallersOwn) {
  create(alice_, "{\"name\":\"Bank soal\",\"destination\":\"/bank\",\"icon64\":\"" +
                     data_url("image/jpeg", make_picture(true)) + "\"}");
  auto mine = list(alice_);
  ASSERT_EQ(mine.size(), 1u);
  const std::string icon = storage_path_of(mine[0].icon);
  EXPECT_TRUE(icon.ends_with(".jpeg")) << icon;

  // another administrator, and an id that names nothing: success, nothing deleted
  for (const auto& [user, id] : std::vector<std::pair<std::string, std::string>>{
           {bob_, mine[0].id}, {alice_, "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}) {
    auto r = srv_->as(user, "DELETE", "/api/v1/shortcuts/" + id, "", kAll);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    EXPECT_EQ(text_of(data_of(*r)), "");
  }
  // Both deletes above answered with success, so only a new listing can show that the shortcut
  // survived.
  ASSERT_EQ(list(alice_).size(), 1u);

  auto r = srv_->as(alice_, "DELETE", "/api/v1/shortcuts/" + mine[0].id, "", kAll);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(list(alice_).empty());
  EXPECT_TRUE(cbt::testing::exists_nofollow(srv_->storage / icon));  // the icon file stays
}

TEST_F(ShortcutRoutes, RefusedBodiesStoreNothing) {
  auto r = srv_->as(alice_, "POST", "/api/v1/shortcuts",
                    "{\"name\":\"x\",\"destination\":\"/x\",\"icon64\":\"" + data_url("image/gif", "GIF89a") + "\"}",
                    kAll);
  ASSERT_TRUE(r);
  // A refused picture gives 500 with an envelope and code 01, while a body that cannot be bound,
  // further down, gives a bare 422.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(code_of(*r), "01");
  EXPECT_EQ(message_of(*r), "invalid image, extension not support: a GIF picture, declared as image/gif; send the picture as JPEG or PNG");
  // This data URL lacks the ";base64" mark before the comma.
  r = srv_->as(alice_, "POST", "/api/v1/shortcuts", "{\"name\":\"x\",\"icon64\":\"data:image/png,AAAA\"}", kAll);
  ASSERT_TRUE(r);
  EXPECT_EQ(message_of(*r), "invalid image, base64 invalid cannot read the stream");

  for (const char* body : {"{\"name\":", "not json", "{\"name\":5}", ""}) {
    r = srv_->as(alice_, "POST", "/api/v1/shortcuts", body, kAll);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << body;
    EXPECT_EQ(r->body, "Unprocessable Entity") << body;
  }
  EXPECT_TRUE(list(alice_).empty());
  // The storage must stay empty as well: a refused icon may not leave a file behind.
  EXPECT_TRUE(cbt::testing::list_files(srv_->storage.path()).empty());
}

TEST_F(ShortcutRoutes, EachRouteChecksItsOwnPermissionCode) {
  // One route with the single code that opens it.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* code;
  };
  for (const Case& c : {Case{"GET", "/api/v1/shortcuts", "", "0025A"},
                        Case{"POST", "/api/v1/shortcuts", "{\"name\":\"n\"}", "0025B"},
                        Case{"DELETE", "/api/v1/shortcuts/abc", "", "0025C"}}) {
    // Collects the two codes that do not belong to the route; for 0025B this gives "0025A,0025C".
    // Holding both must still end in 403.
    std::string others;
    for (const char* code : {"0025A", "0025B", "0025C"})
      if (std::string(code) != c.code) others += std::string(others.empty() ? "" : ",") + code;
    auto r = srv_->as(alice_, c.method, c.path, c.body, others);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << c.method << " " << c.path;
    r = srv_->as(alice_, c.method, c.path, c.body, c.code);
    ASSERT_TRUE(r);
    // The DELETE case passes with the made-up id "abc" because deleting an id that names nothing
    // is a success.
    EXPECT_EQ(r->status, 200) << c.method << " " << c.path << " " << r->body;
    // No user at all gives 401, as distinct from the 403 for a user who lacks the code.
    r = srv_->call(c.method, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace cbt::admintest
