// The competence routes over the real service, repository and guards against the test database.
#include <gtest/gtest.h>

#include "app/lock_holder.hpp"
#include "app/soal_test_fixture.hpp"
#include "db/db_env.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;

// Drives the competence endpoints over HTTP and checks both the JSON answers and the rows left
// behind. SetUp builds a server and three accounts for each test: `head` under "EVIL" and two
// teachers sharing one role, so a difference between the teachers comes from ownership and not
// from permission. Competences are created through the route, while items go straight through the
// repository so that a test picks their index itself. The concurrent test holds a row in another
// transaction until the request is waiting on it.
class CompetenceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands before the server is built, since everything after it needs the test database.
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    teacherRole = s->role({"0009A", "0009B", "0009C", "0009G"});
    head = s->admin("EVIL");
    teacher = s->admin(teacherRole);
    other = s->admin(teacherRole);
  }

  // Creates a competence as `who` and answers its id.
  std::string create(const SoalServer::Admin& who, const std::string& code, std::int64_t parts = 2) {
    auto r = s->as(who, "POST", "/api/v1/competences",
                   R"({"code":")" + code + R"(","name":"Nama )" + code + R"(","total_part":)" + std::to_string(parts) + "}");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    // Codes may repeat, so the newest row of this creator with the code is taken; right after the
    // POST that is the one just made.
    return s->sql("SELECT id FROM competences WHERE created_by = " + sql_text(who.id) + " AND code = " + sql_text(code) +
                  " ORDER BY created_at DESC LIMIT 1");
  }
  // Saves an item past the route, with an index of the caller's choosing. Part 2 and wrong point
  // -1 are fixed values the list test expects back.
  domain::CompetenceItem item(const std::string& competence, const std::string& code, std::int64_t index) {
    domain::CompetenceItem it;
    it.Id = util::NewUUID();
    it.CompetenceId = competence;
    it.TipeSoal = 1;
    it.TotalSoal = 5;
    it.Code = code;
    it.Point = 4;
    it.WrongPoint = -1;
    it.Name = "Butir " + code;
    it.Part = 2;
    it.Index = index;
    it.CreatedAt = NullTime(Time{timeutil::now_us()});
    s->repo.CompetenceRepository->SaveItem(Context::background(), it);
    return it;
  }
  // The entry of the list whose id is `id` (null when absent).
  static boost::json::value entry(const boost::json::value& list, const std::string& id) {
    for (const auto& e : list.as_array())
      if (e.at("id") == boost::json::value(id)) return e;
    return nullptr;
  }
  // Keeps the order of the array, so comparing the result with a literal list also checks the
  // sorting.
  std::vector<std::string> codes_of(const boost::json::value& items) {
    std::vector<std::string> out;
    for (const auto& e : items.as_array()) out.emplace_back(e.at("code").as_string());
    return out;
  }

  std::unique_ptr<SoalServer> s;
  std::string teacherRole;
  SoalServer::Admin head, teacher, other;
};

// The head master lists every competence; anyone else only their own, newest first. The short
// list carries no parts and no items; the full list has the items by index, [] without items.
TEST_F(CompetenceRoutes, ListsFollowTheOwner) {
  const std::string mineOld = create(teacher, "A");
  const std::string mineNew = create(teacher, "A");  // codes need not be unique
  const std::string theirs = create(other, "B");
  // Saved as 3, 1, 2, so neither the order of insertion nor its reverse gives the expected first,
  // second, third.
  item(mineOld, "third", 3);
  item(mineOld, "first", 1);
  item(mineOld, "second", 2);

  auto full = data_of(*s->as(teacher, "GET", "/api/v1/competences"));
  ASSERT_EQ(full.as_array().size(), 2u);
  EXPECT_EQ(full.at(0).at("id"), boost::json::value(mineNew));
  EXPECT_EQ(full.at(1).at("id"), boost::json::value(mineOld));
  EXPECT_EQ(full.at(0).at("item"), boost::json::array());
  EXPECT_EQ(full.at(1).at("total_part"), boost::json::value(2));
  EXPECT_EQ(codes_of(full.at(1).at("item")), (std::vector<std::string>{"first", "second", "third"}));
  const auto& it = full.at(1).at("item").at(0);
  EXPECT_EQ(it.at("part"), boost::json::value(2));
  EXPECT_EQ(it.at("index"), boost::json::value(1));
  EXPECT_EQ(it.at("wrong_point"), boost::json::value(-1));
  // `item` sets no description, and the list answers that as empty text, not null.
  EXPECT_EQ(it.at("description"), boost::json::value(""));

  auto shortList = data_of(*s->as(teacher, "GET", "/api/v1/competences-select"));
  ASSERT_EQ(shortList.as_array().size(), 2u);
  // Both competences were stored with 2 parts, so the 0 shows that the short list leaves the count
  // out. Its null `item` differs from the [] the full list gives for a competence without items.
  for (const auto& e : shortList.as_array()) {
    EXPECT_EQ(e.at("total_part"), boost::json::value(0));
    EXPECT_TRUE(e.at("item").is_null());
  }

  for (const char* path : {"/api/v1/competences", "/api/v1/competences-select"}) {
    // The head master's list can hold rows of other accounts too, so single ids are looked up
    // instead of checking its size. `other` created one competence and must see exactly that one.
    auto all = data_of(*s->as(head, "GET", path));
    EXPECT_FALSE(entry(all, mineOld).is_null()) << path;
    EXPECT_FALSE(entry(all, theirs).is_null()) << path;
    auto own = data_of(*s->as(other, "GET", path));
    EXPECT_EQ(own.as_array().size(), 1u) << path;
  }
  // the same four letters in small letters are not the head master
  auto lower = s->admin(s->role({"0009A"}, "evil"));
  // This account owns nothing, so an empty list proves that it gets no view of other owners'
  // competences.
  EXPECT_EQ(data_of(*s->as(lower, "GET", "/api/v1/competences-select")), boost::json::array());
}

// Create, detail, change by the creator only, delete (the items stay).
TEST_F(CompetenceRoutes, CreateShowUpdateDelete) {
  // -3 is stored as sent, whereas 0 counts as a missing field and is refused with 412 in the
  // validation test.
  const std::string id = create(teacher, "K-1", -3);  // a negative part count is kept
  EXPECT_EQ(s->sql("SELECT code || '|' || name || '|' || total_part || '|' || (created_at = updated_at) FROM "
                   "competences WHERE id = " + sql_text(id)),
            "K-1|Nama K-1|-3|true");
  // The first item saved has the higher index, so sorting by index would give "later", "late"; the
  // detail must answer the opposite.
  item(id, "late", 1);
  item(id, "later", 0);

  auto show = s->as(teacher, "GET", "/api/v1/competences/" + id);
  ASSERT_EQ(show->status, 200);
  auto d = data_of(*show);
  EXPECT_EQ(d.at("code"), boost::json::value("K-1"));
  // The row holds -3 here, and the first item has part 2 and index 1. The zeros below show that
  // the detail does not fill these fields.
  EXPECT_EQ(d.at("total_part"), boost::json::value(0));
  EXPECT_EQ(codes_of(d.at("item")), (std::vector<std::string>{"late", "later"}));  // creation order
  EXPECT_EQ(d.at("item").at(0).at("part"), boost::json::value(0));
  EXPECT_EQ(d.at("item").at(0).at("index"), boost::json::value(0));

  // Reading an unknown id is no error, unlike changing or deleting one: the data is a record with
  // an empty id and no items.
  auto none = data_of(*s->as(teacher, "GET", "/api/v1/competences/" + util::NewUUID()));
  EXPECT_EQ(none.at("id"), boost::json::value(""));
  EXPECT_EQ(none.at("item"), boost::json::array());

  const std::string change = R"({"code":"K-2","name":"Baru","total_part":4})";
  // The role of `other` includes the update code, so its refusal comes from ownership. `head` is
  // refused as well, though it lists every competence, and both get the answer an unknown id gets.
  for (const auto* who : {&other, &head}) {
    auto r = s->as(*who, "PUT", "/api/v1/competences/" + id, change);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  }
  EXPECT_EQ(s->as(teacher, "PUT", "/api/v1/competences/" + util::NewUUID(), change)->status, 500);
  ASSERT_EQ(s->as(teacher, "PUT", "/api/v1/competences/" + id, change)->status, 200);
  // The creator stays as it was, and updated_at, equal to created_at after the create, has moved
  // past it.
  EXPECT_EQ(s->sql("SELECT code || '|' || name || '|' || total_part || '|' || created_by || '|' || "
                   "(updated_at > created_at) FROM competences WHERE id = " + sql_text(id)),
            "K-2|Baru|4|" + teacher.id + "|true");

  // anyone holding the code may delete; the items stay behind
  ASSERT_EQ(s->as(other, "DELETE", "/api/v1/competences/" + id)->status, 200);
  EXPECT_EQ(s->sql("SELECT count(*) FROM competences WHERE id = " + sql_text(id)), "0");
  EXPECT_EQ(s->sql("SELECT count(*) FROM competence_items WHERE competence_id = " + sql_text(id)), "2");
  auto again = s->as(other, "DELETE", "/api/v1/competences/" + id);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(message_of(*again), "Data yang diminta tidak ditemukan");
  // The competence these two items belonged to is gone, so the test removes them itself.
  s->sql("DELETE FROM competence_items WHERE competence_id = " + sql_text(id));
}

// A competence deleted while its edit or delete waits answers not found, never success.
TEST_F(CompetenceRoutes, ChangesOfACompetenceDeletedMeanwhileAreNotFound) {
  for (const char* method : {"PUT", "DELETE"}) {
    const std::string id = create(teacher, std::string("gone-") + method);
    std::optional<HttpResponse> r;
    {
      // The uncommitted delete keeps the row locked: the request still finds the competence and
      // then waits to write. Once the delete commits, that write has no row left to change, which
      // must come out as not found. The inner block ends the holder before the answer is examined.
      locktest::LockHolder holder(s->db);
      holder.run("DELETE FROM competences WHERE id = " + sql_text(id));
      ASSERT_TRUE(holder.release_once_waited({[&] {
        r = s->as(teacher, method, "/api/v1/competences/" + id, R"({"code":"K","name":"N","total_part":1})");
      }})) << method << " never waited for the delete";
    }
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 500) << method << ": " << r->body;
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan") << method;
  }
}

TEST_F(CompetenceRoutes, ValidationAndBindingAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string data;  // the field messages, "" for a bare status
  };
  // Validation reports all failing fields together, as the second case shows with name and
  // total_part. A value of the wrong type, such as "2" for a number, or an empty body already
  // fails at binding and gives 400.
  const std::vector<Case> cases = {
      {R"({"code":"","name":"n","total_part":1})", 412, R"({"code":["Field Code wajib diisi"]})"},
      {R"({"code":"c","total_part":0})", 412,
       R"({"name":["Field Name wajib diisi"],"total_part":["Field TotalPart wajib diisi"]})"},
      {R"({"code":"c","name":"n","total_part":"2"})", 400, ""},
      {"", 400, ""},
  };
  // Target of the PUT cases, and the single row the count at the end expects.
  const std::string id = create(teacher, "V");
  for (const auto& c : cases) {
    for (const std::string& route : {std::string("POST /api/v1/competences"), "PUT /api/v1/competences/" + id}) {
      SCOPED_TRACE(route + " " + c.body);
      // Splits at the first space: for "PUT /api/..." it is at 3, so the method is the first three
      // characters and the path starts at 4.
      const auto sp = route.find(' ');
      auto r = s->as(teacher, route.substr(0, sp), route.substr(sp + 1), c.body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
      if (c.data.empty()) {
        // A binding failure answers plain text without the JSON envelope, so there is no code or
        // message to read.
        EXPECT_EQ(r->body, "Bad Request");
      } else {
        EXPECT_EQ(code_of(*r), "12");
        EXPECT_EQ(message_of(*r), "beberapa data yang dikirim tidak valid, pastikan semua field terisi");
        // Compared as parsed JSON, so the order of the fields does not matter.
        EXPECT_EQ(data_of(*r), *json::parse(c.data));
      }
    }
  }
  // None of the refused creates left a row.
  EXPECT_EQ(s->sql("SELECT count(*) FROM competences WHERE created_by = " + sql_text(teacher.id)), "1");
}

// Codes of menu group "0009" on the guarded routes; the short list and the detail need a sign-in only.
TEST_F(CompetenceRoutes, EveryRouteChecksItsPermissionCode) {
  const std::string id = create(teacher, "P");
  struct Route {
    std::string method, target, code, body;
  };
  const std::string body = R"({"code":"c","name":"n","total_part":1})";
  // The DELETE aims at a random id, so a permitted call ends as not found and the competence stays
  // for the rows after it. An empty code marks a route that needs a sign-in only.
  const std::vector<Route> routes = {
      {"GET", "/api/v1/competences", "0009A", ""},
      {"POST", "/api/v1/competences", "0009B", body},
      {"PUT", "/api/v1/competences/" + id, "0009G", body},
      {"DELETE", "/api/v1/competences/" + util::NewUUID(), "0009C", ""},
      {"GET", "/api/v1/competences-select", "", ""},
      {"GET", "/api/v1/competences/" + id, "", ""},
  };
  const std::vector<std::string> all = {"0009A", "0009B", "0009C", "0009G"};
  // Signed in, but holding only a code of another menu group.
  auto nobody = s->admin(s->role({"0001A"}));
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.target);
    if (rt.code.empty()) {
      EXPECT_EQ(s->as(nobody, rt.method, rt.target, rt.body)->status, 200);
    } else {
      // The refused account holds the other three codes, so the 403 shows that none of them can
      // stand in for the right one.
      std::vector<std::string> others;
      for (const auto& c : all)
        if (c != rt.code) others.push_back(c);
      auto refused = s->as(s->admin(s->role(others)), rt.method, rt.target, rt.body);
      EXPECT_EQ(refused->status, 403) << refused->body;
      // Only "not 403" is asked, because a permitted call may still fail: the PUT comes from an
      // account that did not create the competence, and the DELETE names an unknown id.
      EXPECT_NE(s->as(s->admin(s->role({rt.code})), rt.method, rt.target, rt.body)->status, 403);
    }
    // `call` sends no sign-in, and even the routes without a code must then answer 401.
    EXPECT_EQ(s->call(rt.method, rt.target)->status, 401);
  }
}

}  // namespace
