// Changes that did nothing are answered as such on the real binary: an update or delete whose row
// another session deleted while it waited, a setting code without a row and an exam token that
// does not exist. A sign-out stays a success whatever its row count.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/admin_fixture.hpp"
#include "app/lock_holder.hpp"

namespace cbt::admintest {
namespace {

// Adds the apostrophes but escapes nothing, so it is only for values without one, such as the
// UUIDs, tags and hashes passed here.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Held cases take two phases: one session deletes the rows, then the requests are sent against
// them and the deletes are released only once the requests wait. Each request thus reaches a row
// that existed when it was sent and is gone when its own statement goes on. The remaining cases
// need no second session and are sent afterwards.
TEST(HonestAnswers, ChangesThatTouchedNoRowAreNotFound) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();

  const std::string tag = util::NewUUID().substr(0, 8);
  // An edit and a delete each get a row of their own, so that no request depends on what another
  // one did to the same row.
  const std::string user1 = util::NewUUID(), user2 = util::NewUUID();
  const std::string major1 = util::NewUUID(), major2 = util::NewUUID();
  const std::string subject1 = util::NewUUID(), subject2 = util::NewUUID();
  const std::string code = "HONEST_" + tag;
  test::run_sql("INSERT INTO users (id, name, email, role, created_at) VALUES (" + quoted(user1) + ", 'A', " +
                quoted("a-" + tag + "@sekolah.test") + ", 'EVAL', now()), (" + quoted(user2) + ", 'B', " +
                quoted("b-" + tag + "@sekolah.test") + ", 'EVAL', now());"
                "INSERT INTO jurusans (id, kode, nama) VALUES (" + quoted(major1) + ", 'HN', 'X'), (" +
                quoted(major2) + ", 'HN', 'Y');"
                "INSERT INTO matpels (id, kode_mapel, nama) VALUES (" + quoted(subject1) + ", 'HN', 'X'), (" +
                quoted(subject2) + ", 'HN', 'Y');"
                "INSERT INTO settings (code, value) VALUES (" + quoted(code) + ", 'a');");

  // A sign-out whose row is already gone (its cached account still admits it).
  const std::string leaving = srv.head_master();
  ASSERT_FALSE(leaving.empty());
  // The row is found by the token's hash, not the token itself. A second sign-in is used up here,
  // so the token that the other cases send keeps its row.
  test::run_sql("DELETE FROM personal_access_tokens WHERE token = " + quoted(util::GetHash(leaving)));

  // These answers carry status 500, which another failure could carry too, so it is this message
  // that shows the missing row was recognised.
  const std::string notFound = "Data yang diminta tidak ditemukan";
  struct Case {
    std::string name;
    std::string held;  // the holder's delete the request waits on; "" for a request that runs alone
    std::string method, target, body;
    int status;
    std::string message;
    std::string as = "";  // another token than the head master's
  };
  const std::vector<Case> cases{
      {"account edit", "DELETE FROM users WHERE id = " + quoted(user1), "PUT", "/api/v1/users/" + user1,
       R"({"name":"A2","email":"a2-)" + tag + R"(@sekolah.test","password":"","role":"EVAL"})", 500, notFound},
      {"account delete", "DELETE FROM users WHERE id = " + quoted(user2), "DELETE", "/api/v1/users/" + user2, "",
       500, notFound},
      {"major edit", "DELETE FROM jurusans WHERE id = " + quoted(major1), "PUT", "/api/v1/jurusans/" + major1,
       R"({"kode":"HN","name":"Z"})", 500, notFound},
      {"major delete", "DELETE FROM jurusans WHERE id = " + quoted(major2), "DELETE", "/api/v1/jurusans/" + major2,
       "", 500, notFound},
      {"subject edit", "DELETE FROM matpels WHERE id = " + quoted(subject1), "PUT", "/api/v1/matpels/" + subject1,
       R"({"kode":"HN","name":"Z","jurusans":[]})", 500, notFound},
      {"subject delete", "DELETE FROM matpels WHERE id = " + quoted(subject2), "DELETE",
       "/api/v1/matpels/" + subject2, "", 500, notFound},
      {"setting whose row went away", "DELETE FROM settings WHERE code = " + quoted(code), "PATCH",
       "/api/v1/settings", R"([{"code":")" + code + R"(","value":"b"}])", 500, notFound},
      {"setting never provisioned", "", "PATCH", "/api/v1/settings",
       R"([{"code":"NO_SUCH_)" + tag + R"(","value":"b"}])", 500, notFound},
      {"exam token that does not exist", "", "POST", "/api/v1/tokens/" + util::NewUUID() + "/revoke", "", 500,
       notFound},
      {"sign-out whose row is gone", "", "GET", "/api/v1/token/revoke", "", 200, "success", leaving},
  };

  // Sized before anything is sent: each request fills only its own slot, and a slot still empty at
  // the end means that no response came.
  std::vector<std::optional<cbt::testing::HttpResponse>> answers(cases.size());
  auto send = [&](std::size_t i) {
    const auto& c = cases[i];
    answers[i] = srv.as(c.as.empty() ? token : c.as, c.method, c.target, c.body);
  };
  {
    component::Db db(component::Pool::open(dbtest::pool_opts(1, 2)));
    locktest::LockHolder other(db);
    std::vector<std::function<void()>> held;
    // All the deletes are run before any request starts. A case without one has nothing to wait on
    // and stays out of this list, whose requests are all expected to wait.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].held.empty()) continue;
      other.run(cases[i].held);
      // The index is captured by value, since the callback runs after the loop has moved on.
      held.push_back([&send, i] { send(i); });
    }
    ASSERT_TRUE(other.release_once_waited(held)) << "not every change waited for the delete";
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].held.empty()) send(i);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(answers[i]) << c.name;
    EXPECT_EQ(answers[i]->status, c.status) << c.name << ": " << answers[i]->body;
    EXPECT_EQ(message_of(*answers[i]), c.message) << c.name;
  }
  // The pattern covers the edited address as well: a-, b- and a2- followed by the tag all match,
  // so 0 also shows that the edit did not bring the deleted account back.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM users WHERE email LIKE " + quoted("%-" + tag + "@sekolah.test")), "0");
}

}  // namespace
}  // namespace cbt::admintest
