// The competence item routes over the real service, repository and guards against the test
// database: the index rules of create and delete, validation answers, what a change keeps, and
// the order switch.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/lock_holder.hpp"
#include "app/soal_test_fixture.hpp"
#include "db/db_env.hpp"
#include "service/competence_item_service.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;

class CompetenceItemRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    // Added before the first request reaches the server.
    s->svc.CompetenceItemService = service::NewCompetenceItemService(s->repo);
    api::NewCompetenceItem(s->server.router(), s->svc, api::Validator{}, s->guards.AuthenticateUser,
                           s->guards.AuthorizationCheck);
    teacher = s->admin(s->role({"0009A", "0009D", "0009E", "0009F"}));
  }

  // A competence owned by the teacher (removed with its items by the fixture).
  std::string competence() {
    domain::Competence c;
    c.Id = util::NewUUID();
    c.Code = "KD";
    c.Name = "Kompetensi";
    c.TotalPart = 2;
    c.CreatedBy = teacher.id;
    c.CreatedAt = NullTime(Time{timeutil::now_us()});
    s->repo.CompetenceRepository->Save(Context::background(), c);
    return c.Id;
  }
  static std::string body(const std::string& competenceId, const std::string& code, const std::string& extra = "") {
    return R"({"competence_id":")" + competenceId + R"(","tipe_soal":1,"total_soal":5,"code":")" + code +
           R"(","point":4,"part":1,"wrong_point":-1,"name":"Butir )" + code + "\"" + extra + "}";
  }
  // Adds an item through the route and answers its id.
  std::string add(const std::string& competenceId, const std::string& code) {
    auto r = s->as(teacher, "POST", "/api/v1/competence-items", body(competenceId, code));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return s->sql("SELECT id FROM competence_items WHERE competence_id = " + sql_text(competenceId) +
                  " AND code = " + sql_text(code));
  }
  std::string index_of(const std::string& itemId) {
    return s->sql("SELECT \"index\" FROM competence_items WHERE id = " + sql_text(itemId));
  }

  std::unique_ptr<SoalServer> s;
  SoalServer::Admin teacher;
};

// The first item gets 0; a new one always goes after the highest index, so gaps stay open.
TEST_F(CompetenceItemRoutes, NewItemGoesAfterTheHighestIndex) {
  const std::string c = competence();
  const std::string a = add(c, "a"), b = add(c, "b"), d = add(c, "d");
  EXPECT_EQ(index_of(a), "0");
  EXPECT_EQ(index_of(b), "1");
  EXPECT_EQ(index_of(d), "2");

  auto del = s->as(teacher, "DELETE", "/api/v1/competence-items/" + b);
  ASSERT_EQ(del->status, 200);
  EXPECT_EQ(code_of(*del), "00");
  EXPECT_EQ(data_of(*del), boost::json::value(""));
  EXPECT_EQ(index_of(add(c, "e")), "3");
  EXPECT_EQ(index_of(d), "2");  // the others keep their places

  // a body without "description" stores the empty text, not NULL
  EXPECT_EQ(s->sql("SELECT description IS NOT NULL AND description = '' FROM competence_items WHERE id = " +
                   sql_text(a)),
            "t");
  EXPECT_EQ(s->sql("SELECT tipe_soal || '|' || total_soal || '|' || point || '|' || wrong_point || '|' || part || "
                   "'|' || name || '|' || (created_at = updated_at) FROM competence_items WHERE id = " + sql_text(a)),
            "1|5|4|-1|1|Butir a|true");

  auto again = s->as(teacher, "DELETE", "/api/v1/competence-items/" + b);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(message_of(*again), "Data yang diminta tidak ditemukan");
}

TEST_F(CompetenceItemRoutes, ValidationAndNotFoundAnswers) {
  const std::string c = competence();
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const std::string good = body(c, "k");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  const Case cases[] = {
      {"tipe_soal 0", with(R"("tipe_soal":1)", R"("tipe_soal":0)"), 412},
      {"total_soal 0", with(R"("total_soal":5)", R"("total_soal":0)"), 412},
      {"point 0", with(R"("point":4)", R"("point":0)"), 412},
      {"part 0", with(R"("part":1)", R"("part":0)"), 412},
      {"empty code", body(c, ""), 412},
      {"competence id not a UUID", body("KD-1", "k"), 412},
      {"wrong_point 0 passes", with(R"("wrong_point":-1)", R"("wrong_point":0)"), 200},
      {"unknown competence", body(util::NewUUID(), "k"), 500},
      {"not JSON", "{\"code\":", 400},
      {"type mismatch", with(R"("point":4)", R"("point":"four")"), 400},
  };
  for (const auto& k : cases) {
    auto r = s->as(teacher, "POST", "/api/v1/competence-items", k.body);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    if (k.status == 412) {
      EXPECT_EQ(code_of(*r), "12") << k.what;
    } else if (k.status == 500) {
      EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan") << k.what;
    } else if (k.status == 400) {
      EXPECT_EQ(r->body.find("\"code\""), std::string::npos) << k.what;  // bare, no envelope
    }
  }
  auto bad = data_of(*s->as(teacher, "POST", "/api/v1/competence-items", cases[0].body));
  EXPECT_TRUE(bad.as_object().contains("tipe_soal")) << bad;

  // the update validates too, and an unknown item is not found
  const std::string item = s->sql("SELECT id FROM competence_items WHERE competence_id = " + sql_text(c));
  EXPECT_EQ(s->as(teacher, "PUT", "/api/v1/competence-items/" + item, cases[3].body)->status, 412);
  auto none = s->as(teacher, "PUT", "/api/v1/competence-items/" + util::NewUUID(), good);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(message_of(*none), "Data yang diminta tidak ditemukan");
}

// A change rewrites the content but keeps the item in its competence, at its index.
TEST_F(CompetenceItemRoutes, UpdateKeepsCompetenceAndIndex) {
  const std::string c = competence(), elsewhere = competence();
  add(c, "a");
  const std::string b = add(c, "b");
  ASSERT_EQ(s->as(teacher, "PUT", "/api/v1/competence-items/" + b,
                  R"({"competence_id":")" + elsewhere +
                      R"(","tipe_soal":2,"total_soal":3,"code":"b2","point":7,"part":2,"wrong_point":0,"name":"Baru",)"
                      R"("description":"Uraian"})")
                ->status,
            200);
  EXPECT_EQ(s->sql("SELECT competence_id || '|' || \"index\" || '|' || tipe_soal || '|' || total_soal || '|' || code "
                   "|| '|' || point || '|' || part || '|' || wrong_point || '|' || name || '|' || description || '|' || "
                   "(updated_at > created_at) FROM competence_items WHERE id = " + sql_text(b)),
            c + "|1|2|3|b2|7|2|0|Baru|Uraian|true");

  // without a description the stored text becomes empty, not NULL
  ASSERT_EQ(s->as(teacher, "PUT", "/api/v1/competence-items/" + b, body(c, "b3"))->status, 200);
  EXPECT_EQ(s->sql("SELECT description IS NOT NULL AND description = '' FROM competence_items WHERE id = " +
                   sql_text(b)),
            "t");
}

TEST_F(CompetenceItemRoutes, SwitchExchangesIndexesOnly) {
  const std::string c = competence();
  const std::string a = add(c, "a"), b = add(c, "b"), d = add(c, "d");
  const std::string stampsBefore =
      s->sql("SELECT updated_at FROM competence_items WHERE id IN (" + sql_text(a) + "," + sql_text(d) + ") ORDER BY id");

  auto sw = [&](const std::string& src, const std::string& dst) {
    return s->as(teacher, "PUT", "/api/v1/competence-items-switch", R"({"src":")" + src + R"(","dst":")" + dst + "\"}");
  };
  auto r = sw(a, d);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(data_of(*r), boost::json::value(""));
  EXPECT_EQ(index_of(a), "2");
  EXPECT_EQ(index_of(d), "0");
  EXPECT_EQ(index_of(b), "1");
  EXPECT_EQ(s->sql("SELECT updated_at FROM competence_items WHERE id IN (" + sql_text(a) + "," + sql_text(d) +
                   ") ORDER BY id"),
            stampsBefore);

  for (const auto& [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {a, a}, {a, util::NewUUID()}, {"", b}, {"", ""}}) {
    auto bad = sw(src, dst);
    EXPECT_EQ(bad->status, 500) << src << " " << dst;
    EXPECT_EQ(message_of(*bad), "Data yang diminta tidak ditemukan");
  }
  EXPECT_EQ(index_of(a), "2");  // failed switches changed nothing
  EXPECT_EQ(s->as(teacher, "PUT", "/api/v1/competence-items-switch", "not json")->status, 400);
}

// Changes that meet on the same items, ordered by a lock held on one of them: each request reads
// what it reads, then queues on that row in the order given. A swap and an edit of the point and
// count both survive in either order, and two swaps sharing an item leave the indexes a
// permutation (the second swaps what the first left).
TEST_F(CompetenceItemRoutes, SwapsAndEditsMeetingOnOneItemAllSurvive) {
  struct Step {
    char src, dst;  // a swap of two items, or an edit of `src` when dst is 0
  };
  struct Case {
    const char* what;
    char held;
    std::vector<Step> steps;
    std::string want;  // index|point|total_soal of a, b and d
  };
  const Case cases[] = {
      {"swap, then edit", 'a', {{'a', 'b'}, {'a', 0}}, "1|9|6 0|4|5 2|4|5"},
      {"edit, then swap", 'a', {{'a', 0}, {'a', 'b'}}, "1|9|6 0|4|5 2|4|5"},
      {"two swaps sharing b", 'b', {{'a', 'b'}, {'b', 'd'}}, "1|4|5 2|4|5 0|4|5"},
  };
  for (const auto& k : cases) {
    const std::string c = competence();
    std::map<char, std::string> id{{'a', add(c, "a")}, {'b', add(c, "b")}, {'d', add(c, "d")}};
    std::vector<std::optional<HttpResponse>> answers(k.steps.size());
    {
      locktest::LockHolder holder(s->db);
      holder.run("SELECT id FROM competence_items WHERE id = " + sql_text(id[k.held]) + " FOR UPDATE");
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < k.steps.size(); ++i) {
        const Step st = k.steps[i];
        threads.emplace_back([&, i, st] {
          answers[i] = st.dst ? s->as(teacher, "PUT", "/api/v1/competence-items-switch",
                                      R"({"src":")" + id[st.src] + R"(","dst":")" + id[st.dst] + "\"}")
                              : s->as(teacher, "PUT", "/api/v1/competence-items/" + id[st.src],
                                      R"({"competence_id":")" + c +
                                          R"(","tipe_soal":1,"total_soal":6,"code":"a","point":9,"part":1})");
        });
        // The next request queues behind this one.
        EXPECT_TRUE(holder.await_waiters(static_cast<std::int64_t>(i + 1))) << k.what << ": step " << i << " never waited";
      }
      holder.commit();
      for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i]) << k.what;
      EXPECT_EQ(answers[i]->status, 200) << k.what << ": step " << i << ": " << answers[i]->body;
    }
    std::string got;
    for (char x : {'a', 'b', 'd'})
      got += (got.empty() ? "" : " ") + s->sql("SELECT \"index\" || '|' || point || '|' || total_soal FROM "
                                               "competence_items WHERE id = " + sql_text(id[x]));
    EXPECT_EQ(got, k.want) << k.what;
  }
}

// Two items added to one competence at once queue on the competence and get two indexes.
TEST_F(CompetenceItemRoutes, ItemsAddedAtOnceGetIndexesOfTheirOwn) {
  const std::string c = competence();
  std::optional<HttpResponse> x, y;
  {
    locktest::LockHolder holder(s->db);
    holder.run("SELECT id FROM competences WHERE id = " + sql_text(c) + " FOR UPDATE");
    ASSERT_TRUE(holder.release_once_waited({[&] { x = s->as(teacher, "POST", "/api/v1/competence-items", body(c, "x")); },
                                            [&] { y = s->as(teacher, "POST", "/api/v1/competence-items", body(c, "y")); }}))
        << "the adds never waited for the competence";
  }
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->status, 200) << x->body;
  EXPECT_EQ(y->status, 200) << y->body;
  EXPECT_EQ(s->sql("SELECT string_agg(\"index\"::text, ',' ORDER BY \"index\") FROM competence_items WHERE "
                   "competence_id = " + sql_text(c)),
            "0,1");
}

// An item deleted while a change of it waits answers not found, never success.
TEST_F(CompetenceItemRoutes, ChangesOfAnItemDeletedMeanwhileAreNotFound) {
  const std::string c = competence();
  struct Case {
    const char* what;
    std::string method, path, body;
  };
  for (int i = 0; i < 3; ++i) {
    const std::string a = add(c, "a" + std::to_string(i)), b = add(c, "b" + std::to_string(i));
    const Case cases[] = {
        {"edit", "PUT", "/api/v1/competence-items/" + a, body(c, "x")},
        {"delete", "DELETE", "/api/v1/competence-items/" + a, ""},
        {"swap", "PUT", "/api/v1/competence-items-switch", R"({"src":")" + a + R"(","dst":")" + b + "\"}"},
    };
    const Case& k = cases[i];
    std::optional<HttpResponse> r;
    {
      locktest::LockHolder holder(s->db);
      holder.run("DELETE FROM competence_items WHERE id = " + sql_text(a));
      ASSERT_TRUE(holder.release_once_waited({[&] { r = s->as(teacher, k.method, k.path, k.body); }}))
          << k.what << " never waited for the delete";
    }
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 500) << k.what << ": " << r->body;
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan") << k.what;
    EXPECT_EQ(index_of(b), std::to_string(2 * i + 1)) << k.what;  // the other item untouched
  }
}

// Each route asks for its own permission code.
TEST_F(CompetenceItemRoutes, RoutesNeedTheirPermission) {
  const std::string c = competence();
  const std::string a = add(c, "a");
  auto reader = s->admin(s->role({"0009A"}));
  EXPECT_NE(s->as(reader, "POST", "/api/v1/competence-items", body(c, "x"))->status, 200);
  EXPECT_NE(s->as(reader, "PUT", "/api/v1/competence-items/" + a, body(c, "x"))->status, 200);
  EXPECT_NE(s->as(reader, "DELETE", "/api/v1/competence-items/" + a)->status, 200);
  EXPECT_EQ(s->sql("SELECT count(*) FROM competence_items WHERE competence_id = " + sql_text(c)), "1");
}

}  // namespace
