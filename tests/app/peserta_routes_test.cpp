// Participants over HTTP: create, change, delete and the two lists; passwords at rest; sessions
// ended by deletion, blocking and new passwords; the login administration.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/lock_holder.hpp"
#include "app/peserta_fixture.hpp"

namespace {

using namespace cbt;
using namespace cbt::pesertatest;

// Each test gets a PesertaServer of its own, made in SetUp. The tests name participants by short
// labels such as "c1", and s->no() turns a label into the exam number actually stored, so
// requests, SQL checks and expected messages must all go through it.
class PesertaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<PesertaServer>();
  }
  // Builds a complete, valid request body. The extra text lands just before the closing brace, so
  // it must start with a comma, as in ,"status":0. The password is "rahasia" in each body, so a
  // PUT keeps a participant's password only if he was created with that same one.
  std::string body(const std::string& no, const std::string& extra = "") {
    return R"({"sesi":2,"no_ujian":")" + s->no(no) + R"(","agama_id":")" + s->agamaId + R"(","jurusan_id":")" +
           s->jurusanId + R"(","nama":"Siswa )" + no + R"(","password":"rahasia")" + extra + "}";
  }
  // Gives an empty string when no row has the number, which the deletion test uses as its proof
  // that the participant is gone.
  std::string idOf(const std::string& no) {
    return s->sql("SELECT id FROM pesertas WHERE no_ujian = " + sql_text(s->no(no)));
  }
  // The query goes into the URL as it stands, so callers percent-encode it themselves. A wrong
  // status is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; the test then goes on to read the answer.
  boost::json::value list(const std::string& query) {
    auto r = s->as_admin("GET", "/api/v1/pesertas?" + query);
    EXPECT_EQ(r->status, 200) << r->body;
    return data_of(*r);
  }
  std::unique_ptr<PesertaServer> s;
};

TEST_F(PesertaRoutes, CreateValidatesAndStoresThePasswordSealed) {
  // Valid JSON with missing fields answers 412 and maps each field to an array of messages, while
  // text that is not JSON at all answers 400.
  auto bad = s->as_admin("POST", "/api/v1/pesertas", R"({"no_ujian":"x"})");
  EXPECT_EQ(bad->status, 412);
  EXPECT_EQ(code_of(*bad), "12");
  EXPECT_EQ(data_of(*bad).at("sesi").at(0), boost::json::value("Field Sesi wajib diisi"));
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas", "{not json")->status, 400);

  auto ok = s->as_admin("POST", "/api/v1/pesertas", body("c1", R"(,"status":0,"block_reason":"curang")"));
  ASSERT_EQ(ok->status, 200) << ok->body;
  // Reads the column directly, past the server, to see what is really stored; the list further
  // down must still give back "rahasia".
  const std::string stored = s->sql("SELECT password FROM pesertas WHERE no_ujian = " + sql_text(s->no("c1")));
  EXPECT_NE(stored, "rahasia");
  // In SQL a NULL operand makes the whole concatenation NULL. Only created_at is wrapped in
  // coalesce, so the expected "null|curang|" also proves that ava was stored as an empty string
  // and not as NULL.
  EXPECT_EQ(s->sql("SELECT coalesce(created_at::text, 'null') || '|' || block_reason || '|' || ava FROM pesertas "
                   "WHERE no_ujian = " + sql_text(s->no("c1"))),
            "null|curang|");

  auto rows = list("noUjian=" + s->no("c1"));
  ASSERT_EQ(rows.at("data").as_array().size(), 1u);
  const auto& row = rows.at("data").at(0);
  EXPECT_EQ(row.at("password"), boost::json::value("rahasia"));
  EXPECT_EQ(row.at("agama_name"), boost::json::value("Agama Uji"));
  EXPECT_EQ(row.at("jurusan_name"), boost::json::value("Jurusan Uji"));
  EXPECT_EQ(row.at("block_reason"), boost::json::value("curang"));
  // Creating a participant already blocked keeps the reason but records no block time.
  EXPECT_EQ(row.at("block_time"), boost::json::value(""));
  EXPECT_EQ(rows.at("to"), boost::json::value(2));  // offset + rows + 1

  auto twice = s->as_admin("POST", "/api/v1/pesertas", body("c1"));
  EXPECT_EQ(twice->status, 500);
  EXPECT_EQ(message_of(*twice), "No ujian [" + s->no("c1") + "] sudah digunakan");
}

TEST_F(PesertaRoutes, UpdateBlocksAndPhotos) {
  // The password must equal the one body() sends; otherwise the first PUT would count as a
  // password change and the session check after it would mean something else.
  auto p = s->peserta("u1", "rahasia");
  const std::string token = s->sign_in(p);
  ASSERT_TRUE(s->accepted(token));
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  auto r = s->as_admin("PUT", "/api/v1/pesertas/" + p.Id,
                       body("u1", R"(,"status":1,"antiblock":true,"ava":")" + png + R"(")"));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(s->accepted(token));  // same password, not blocked: the session stays
  auto row = list("noUjian=" + s->no("u1")).at("data").at(0);
  EXPECT_EQ(row.at("antiblock"), boost::json::value(true));
  // rfind with position 0 equals 0 only when the URL starts with this prefix. What follows the
  // folder is left unchecked.
  EXPECT_EQ(std::string(row.at("ava").as_string()).rfind(std::string(kAssetURL) + "/wormhole/qorv-photo-student/", 0),
            0u);

  r = s->as_admin("PUT", "/api/v1/pesertas/" + p.Id, body("u1", R"(,"status":0,"block_reason":"keluar")"));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(s->accepted(token));  // a block ends the session
  // Filtering on status=0 as well shows that the block is visible to the list's filter: without a
  // match, at(0) would throw.
  row = list("status=0&noUjian=" + s->no("u1")).at("data").at(0);
  EXPECT_EQ(row.at("block_reason"), boost::json::value("keluar"));
  EXPECT_NE(row.at("block_time"), boost::json::value(""));

  // Setting status 1 clears the reason, and the word "DELETED" in place of a data URL removes the
  // photo.
  r = s->as_admin("PUT", "/api/v1/pesertas/" + p.Id, body("u1", R"(,"status":1,"ava":"DELETED")"));
  row = list("noUjian=" + s->no("u1")).at("data").at(0);
  EXPECT_EQ(row.at("block_reason"), boost::json::value(""));
  EXPECT_NE(row.at("block_time"), boost::json::value(""));  // the last block is still shown
  EXPECT_EQ(row.at("ava"), boost::json::value(""));

  auto gif = s->as_admin("PUT", "/api/v1/pesertas/" + p.Id, body("u1", R"(,"ava":"data:image/gif;base64,R0lGOD")"));
  EXPECT_EQ(gif->status, 500);
  auto none = s->as_admin("PUT", "/api/v1/pesertas/" + util::NewUUID(), body("u1"));
  EXPECT_EQ(message_of(*none), "Data yang diminta tidak ditemukan");
}

TEST_F(PesertaRoutes, DeleteEndsSessionsAndTrashHoldsNoSecrets) {
  // A password found nowhere else in this test, so searching the stored files for it cannot hit by
  // accident.
  auto a = s->peserta("d1", "geheim"), b = s->peserta("d2", "geheim");
  const std::string token = s->sign_in(a);
  ASSERT_TRUE(s->accepted(token));  // now cached as well
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas/delete", R"({"id":[]})")->status, 400);
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas/delete", R"({})")->status, 400);
  // The third id belongs to nobody. It does not make the request fail, and the real participants
  // are still deleted.
  auto r = s->as_admin("POST", "/api/v1/pesertas/delete",
                       R"({"id":[")" + a.Id + R"(",")" + b.Id + R"(",")" + util::NewUUID() + R"("]})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(idOf("d1"), "");
  EXPECT_FALSE(s->accepted(token));

  // Joins the contents of every file in storage, so the checks do not depend on where the trash
  // entry is written. The entry must name the action and the participant, but hold neither his
  // password nor the hash of his session token.
  std::string trash;
  for (const auto& f : std::filesystem::recursive_directory_iterator(s->storage.path()))
    if (f.is_regular_file()) {
      std::ifstream in(f.path());
      trash += std::string(std::istreambuf_iterator<char>(in), {});
    }
  EXPECT_NE(trash.find("DELETE_PESERTA"), std::string::npos);
  EXPECT_NE(trash.find(s->no("d2")), std::string::npos);
  EXPECT_EQ(trash.find("geheim"), std::string::npos);
  EXPECT_EQ(trash.find(util::GetHash(token)), std::string::npos);
}

// Another administrator deletes the participant after this request read him: the edit answers
// not found instead of success, and the deletion, having removed nothing, writes no trash entry.
TEST_F(PesertaRoutes, AParticipantDeletedMeanwhile) {
  struct Case {
    const char* name;
    std::function<std::optional<HttpResponse>(const std::string& id)> request;
    int status;
    std::string message;
  };
  // The edit must stay first: it sends the number of "gone-0", which is the participant made while
  // n is still 0. In second place it would send another participant's number for "gone-1".
  const std::vector<Case> cases{
      {"edit", [&](const std::string& id) { return s->as_admin("PUT", "/api/v1/pesertas/" + id, body("gone-0")); },
       500, "Data yang diminta tidak ditemukan"},
      {"deletion",
       [&](const std::string& id) { return s->as_admin("POST", "/api/v1/pesertas/delete", R"({"id":[")" + id + R"("]})"); },
       200, "success"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = s->peserta("gone-" + std::to_string(n++));
    std::optional<HttpResponse> r;
    {
      // The other transaction deletes the row and keeps it locked, so the request is caught
      // waiting on it. Only then is the lock released, which makes the overlap certain instead of
      // a matter of timing. The request fills r, so r is checked after the holder is gone.
      locktest::LockHolder other(s->db);
      other.run("DELETE FROM pesertas WHERE id = " + sql_text(p.Id));
      ASSERT_TRUE(other.release_once_waited({[&] { r = c.request(p.Id); }})) << "the request never waited";
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(message_of(*r), c.message);
  }
  for (const auto& f : std::filesystem::recursive_directory_iterator(s->storage.path()))
    if (f.is_regular_file()) {
      std::ifstream in(f.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("DELETE_PESERTA"), std::string::npos);
    }
}

TEST_F(PesertaRoutes, ListsFilterByGroupTreeAndSort) {
  const std::string top = s->group("kelas"), sub = s->group("kelas-a", top);
  auto a = s->peserta("g1"), b = s->peserta("g2"), c = s->peserta("g3");
  // a is in both the parent group and its child, b only in the child, c in neither. Asking for the
  // parent therefore finds a and b, two rows, but three memberships.
  for (const auto& [g, p] : std::vector<std::pair<std::string, std::string>>{{top, a.Id}, {sub, a.Id}, {sub, b.Id}})
    s->repo.GroupMemberRepository->SaveAll(Context::background(),
                                           {{util::NewUUID(), g, p, NullTime(Time{timeutil::now_us()}), {}}});
  auto page = list("groupId=" + top + "&sortBy=pesertas.no_ujian&sortDirection=asc");
  ASSERT_EQ(page.at("data").as_array().size(), 2u);  // listed once ...
  EXPECT_EQ(page.at("total"), boost::json::value(3));  // ... counted per membership
  EXPECT_EQ(page.at("data").at(0).at("no_ujian"), boost::json::value(s->no("g1")));

  auto desc = list("noUjian=" + s->no("g") + "&sortBy=nama&sortDirection=desc");
  EXPECT_EQ(desc.at("data").at(0).at("no_ujian"), boost::json::value(s->no("g3")));
  // A sortBy value that is not a column name neither fails the request nor changes which
  // participants are found: g1, g2 and g3 are still counted.
  auto hostile = list("noUjian=" + s->no("g") + "&sortBy=nama;DROP&sortDirection=desc");
  EXPECT_EQ(hostile.at("total"), boost::json::value(3));

  // "_" and "%" in the fragment are the characters themselves
  EXPECT_EQ(list("noUjian=" + s->prefix.substr(0, 1) + "%25").at("total"), boost::json::value(0));
  // This route answers with a plain array, not a page with data and total. The child group holds a
  // and b.
  auto sel = s->as_admin("GET", "/api/v1/pesertas-select?group_id=" + sub);
  ASSERT_EQ(sel->status, 200);
  EXPECT_EQ(data_of(*sel).as_array().size(), 2u);
  EXPECT_EQ(data_of(*sel).at(0).at("ava"), boost::json::value(""));
  (void)c;
}

TEST_F(PesertaRoutes, LoginAdministration) {
  auto a = s->peserta("l1"), b = s->peserta("l2"), c = s->peserta("l3");
  const std::string ta = s->sign_in(a), tb = s->sign_in(b), tc = s->sign_in(c);
  for (const auto& t : {ta, tb, tc}) ASSERT_TRUE(s->accepted(t));

  auto logins = s->as_admin("GET", "/api/v1/pesertas-login?no_ujian=" + s->no("l"));
  ASSERT_EQ(logins->status, 200);
  EXPECT_EQ(data_of(*logins).at("total"), boost::json::value(3));
  EXPECT_EQ(data_of(*logins).at("data").at(0).at("status"), boost::json::value(0));

  // Only a's login is reset; b's token is tested too, to show that the others are left alone.
  ASSERT_EQ(s->as_admin("POST", "/api/v1/pesertas-login/reset", R"({"id":[")" + a.Id + R"("]})")->status, 200);
  EXPECT_FALSE(s->accepted(ta));
  EXPECT_TRUE(s->accepted(tb));

  // block and unblock, seen by the participant guard at once
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas-activate", "{oops")->status, 422);
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas-in-activate", "{oops")->status, 400);
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas-in-activate", R"({"ids":[]})")->status, 400);
  auto r = s->as_admin("POST", "/api/v1/pesertas-in-activate", R"({"ids":[")" + b.Id + R"("],"reason":"mencontek"})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(s->accepted(tb));
  EXPECT_EQ(s->sql("SELECT status || '|' || block_reason || '|' || (blocked_at IS NOT NULL) FROM pesertas WHERE id = " +
                   sql_text(b.Id)),
            "0|mencontek|true");
  // Blocking someone already blocked keeps the first reason: "mencontek" stays and "lagi" is
  // dropped.
  s->as_admin("POST", "/api/v1/pesertas-in-activate", R"({"ids":[")" + b.Id + R"("],"reason":"lagi"})");
  EXPECT_EQ(s->sql("SELECT block_reason FROM pesertas WHERE id = " + sql_text(b.Id)), "mencontek");
  ASSERT_EQ(s->as_admin("POST", "/api/v1/pesertas-activate", R"({"ids":[")" + b.Id + R"("]})")->status, 200);
  EXPECT_EQ(s->sql("SELECT status || '|' || coalesce(block_reason, 'null') FROM pesertas WHERE id = " + sql_text(b.Id)),
            "1|null");
  EXPECT_FALSE(s->accepted(tb));  // unblocking does not bring the session back
  const std::string tb2 = s->sign_in(b);
  EXPECT_TRUE(s->accepted(tb2));

  // new passwords: five symbols of the alphabet, and the session ends
  const std::string before = s->sql("SELECT password FROM pesertas WHERE id = " + sql_text(c.Id));
  ASSERT_EQ(s->as_admin("POST", "/api/v1/pesertas-regenerate-password", R"({"id":[")" + c.Id + R"("]})")->status, 200);
  // The repository returns the password decrypted, so length and alphabet are checked on the plain
  // text, while the raw column is only compared with its earlier value.
  const auto fresh = s->repo.PesertaRepository->FindById(Context::background(), c.Id);
  EXPECT_EQ(fresh.Password.size(), 5u);
  EXPECT_EQ(fresh.Password.find_first_not_of(util::kRandomAlphabet), std::string::npos);
  EXPECT_NE(s->sql("SELECT password FROM pesertas WHERE id = " + sql_text(c.Id)), before);
  EXPECT_TRUE(fresh.UpdatedAt.valid);
  EXPECT_FALSE(s->accepted(tc));
  // An empty list is accepted here, unlike in the delete route, which answers 400.
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas-regenerate-password", R"({"id":[]})")->status, 200);
}

// A reset of every login reaches the sessions of every test running beside it, so this one runs
// alone (see the serial list in CMakeLists.txt).
TEST_F(PesertaRoutes, SerialResetOfEveryLoginNeedsTheExactConfirmation) {
  auto p = s->peserta("r1", "rahasia");
  const std::string token = s->sign_in(p);
  // Differs from the accepted phrase in letter case alone, and must leave the session working.
  EXPECT_EQ(s->as_admin("POST", "/api/v1/pesertas-login/reset-all", R"({"confirm":"gpch xzfjbb onuma"})")->status, 400);
  EXPECT_TRUE(s->accepted(token));
  ASSERT_EQ(s->as_admin("POST", "/api/v1/pesertas-login/reset-all", R"({"confirm":"Gpch Xzfjbb Onuma"})")->status, 200);
  EXPECT_FALSE(s->accepted(token));
}

// With the live hub running, each participant the deactivation found reaches the hub's block
// queue, the already blocked one included.
TEST(PesertaHub, DeactivationQueuesBlocks) {
  CBT_REQUIRE_DB();
  PesertaServer s(true);
  auto a = s.peserta("h1"), b = s.peserta("h2");
  // Blocks b through the repository before the counter is read, so that the request meets one
  // participant who is already blocked and one who is not.
  domain::InSingle(*s.repo.DbRepository, Context::background(), [&](domain::Tx& tx) {
    s.repo.PesertaRepository->UpdateBlockTx(Context::background(), tx, b.Id, 0, NullString("lama"), NullTime{}, false);
  });
  const auto before = s.hub->stats().items_handled;
  auto r = s.as_admin("POST", "/api/v1/pesertas-in-activate",
                      R"({"ids":[")" + a.Id + R"(",")" + b.Id + R"("],"reason":"keluar"})");
  ASSERT_EQ(r->status, 200) << r->body;
  // The hub works through its queue in its own time, so the test polls for up to five seconds.
  // With 10 items handled before, it waits for 12; the final comparison fails if fewer arrived.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.hub->stats().items_handled < before + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.hub->stats().items_handled, before + 2);
}

// The login compares the password in code against the decrypted one.
TEST_F(PesertaRoutes, PasswordLookupInCode) {
  auto p = s->peserta("pw", "Abc-1");
  auto& repo = *s->repo.PesertaRepository;
  // The match is exact, including letter case. A wrong or empty password does not throw but
  // returns a participant whose Id is empty, so callers have to test the Id.
  EXPECT_EQ(repo.FindByNoUjianAndPassword(Context::background(), p.NoUjian, "Abc-1").Id, p.Id);
  EXPECT_EQ(repo.FindByNoUjianAndPassword(Context::background(), p.NoUjian, "abc-1").Id, "");
  EXPECT_EQ(repo.FindByNoUjianAndPassword(Context::background(), p.NoUjian, "").Id, "");
}

}  // namespace
