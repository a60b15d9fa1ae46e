// One attempt per participant and schedule, and the lock order of the writes on an attempt, with
// a second session of the test's own standing in for another server or a close in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <pqxx/pqxx>
#include <thread>

#include "app/exam_entry_fixture.hpp"
#include "app/exam_sheet_fixture.hpp"

namespace {

using namespace cbt;
using authtest::sql_text;

// A session of its own on the test database, holding its locks until it commits.
struct Session {
  pqxx::connection conn{component::connection_string(dbtest::db_conf())};
  pqxx::work tx{conn};
  void run(const std::string& sql) { tx.exec(sql); }
  // True once a statement of another session waits for a lock that this one holds.
  bool awaited() {
    const std::string blocked = "SELECT count(*) FROM pg_stat_activity WHERE " + std::to_string(conn.backendpid()) +
                                " = ANY(pg_blocking_pids(pid))";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (test::run_sql(blocked) != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// A close holds the attempt and goes on to score its paper while an administrator resets it: the
// reset waits for the attempt before it touches the paper, so neither waits for the other, and
// the reset then removes what the close wrote.
TEST(AttemptIntegrity, ResetWaitsForACloseInFlightInsteadOfDeadlocking) {
  CBT_REQUIRE_DB();
  sheettest::SheetWorld w;
  const std::string tag = util::NewUUID().substr(0, 8);
  const std::string bank = w.bank(sheettest::kPersen, 1, {{tag + "q1", 1, {{tag + "A", "a", true}}}});
  const auto j = w.jadwal(bank);
  const auto p = w.peserta();
  const auto su = w.attempt(p, j);
  const std::string row = util::NewUUID();
  w.one("INSERT INTO jawaban_pesertas (id, banksoal_id, soal_id, peserta_id, jadwal_id, created_at) VALUES (" +
        sql_text(row) + ", " + sql_text(bank) + ", " + sql_text(tag + "q1") + ", " + sql_text(p.Id) + ", " +
        sql_text(j.Id) + ", now())");

  Session close;
  close.run("SELECT id FROM siswa_ujians WHERE id = " + sql_text(su.Id) + " FOR UPDATE");
  std::exception_ptr resetFailed;
  std::thread reset([&] {
    try {
      w.attempts->Reset(Context::background().with_timeout(std::chrono::seconds(30)), {su.Id});
    } catch (...) {
      resetFailed = std::current_exception();
    }
  });
  EXPECT_TRUE(close.awaited()) << "the reset waits for the close";
  try {
    close.run("UPDATE jawaban_pesertas SET point = 25, checked = true WHERE id = " + sql_text(row));
    close.run("INSERT INTO hasil_ujians (id, ujian_id, banksoal_id, peserta_id, jadwal_id) VALUES (" +
              sql_text(util::NewUUID()) + ", " + sql_text(su.Id) + ", " + sql_text(bank) + ", " + sql_text(p.Id) +
              ", " + sql_text(j.Id) + ")");
    close.run("UPDATE siswa_ujians SET status_ujian = 3 WHERE id = " + sql_text(su.Id));
    close.tx.commit();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the close failed: " << e.what();
  }
  reset.join();
  if (resetFailed) {
    try {
      std::rethrow_exception(resetFailed);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the reset failed: " << e.what();
    }
  }
  EXPECT_EQ(w.one("SELECT (SELECT count(*) FROM siswa_ujians WHERE id = " + sql_text(su.Id) +
                  ") || '|' || (SELECT count(*) FROM hasil_ujians WHERE ujian_id = " + sql_text(su.Id) +
                  ") || '|' || (SELECT count(*) FROM jawaban_pesertas WHERE id = " + sql_text(row) + ")"),
            "0|0|0");
}

// Another server enrols the same participant in the same schedule at the same moment: its attempt
// is not yet visible to this enrolment's lookup, whose insert then meets it in the unique index.
// The enrolment answers as for an existing attempt, and one attempt remains.
TEST(AttemptIntegrity, AnEnrolmentThatLosesTheInsertRaceUsesTheOtherAttempt) {
  CBT_REQUIRE_DB();
  entrytest::EntryServer srv;
  const auto p = srv.peserta("race-insert");
  const std::string token = srv.token(p, srv.device("race-insert").DeviceId);
  ASSERT_FALSE(token.empty());
  auto j = srv.jadwal("race-insert", {srv.bank("race-insert")});
  srv.save(j);

  Session other;
  const std::string theirs = util::NewUUID();
  other.run("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, status_ujian, created_at, updated_at) "
            "VALUES (" +
            sql_text(theirs) + ", " + sql_text(p.Id) + ", " + sql_text(j.Id) + ", 'b', 0, now(), now())");
  std::optional<cbt::testing::HttpResponse> r;
  std::thread enrol([&] {
    r = srv.as(token, "POST", "/api/v1/ujian-peserta/enroll", json::to_json(dto::EnrollReq{j.Id, ""}));
  });
  EXPECT_TRUE(other.awaited()) << "the second insert waits for the first";
  other.tx.commit();
  enrol.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(entrytest::message_of(*r), "success");
  EXPECT_EQ(test::run_sql("SELECT string_agg(id, ',') FROM siswa_ujians WHERE peserta_id = " + sql_text(p.Id)), theirs);
}

// A database from before the unique index, holding pairs: the schema run removes the never-started
// copies, keeps pairs that both started (and says so) until they are resolved, then enforces it.
TEST(AttemptIntegrity, SchemaRunResolvesOrReportsDuplicateAttempts) {
  CBT_REQUIRE_DB();
  const dbtest::ScratchDatabase db("cbt_su");
  const std::string schema = dbtest::ScratchDatabase::schema();
  auto sql = [&](const std::string& text) { return db.sql(text); };
  auto index = [&](const char* n) { return db.has(n); };
  sql("DROP INDEX siswa_ujians_peserta_jadwal_key;"
      "CREATE INDEX siswa_ujians_peserta_jadwal_idx ON siswa_ujians (peserta_id, jadwal_id);"
      "INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, status_ujian, created_at) VALUES "
      "('a1', 'pa', 'j', 'b', 1, now()), ('a2', 'pa', 'j', 'b', 0, now() - interval '1 hour'),"
      "('a3', 'pa', 'j', 'b', 0, NULL), ('b1', 'pb', 'j', 'b', 0, now() - interval '1 minute'),"
      "('b2', 'pb', 'j', 'b', 0, now()), ('c1', 'pc', 'j', 'b', 1, now()), ('c2', 'pc', 'j', 'b', 3, now()),"
      "('c3', 'pc', 'j', 'b', 0, now()), ('d1', 'pd', 'j', 'b', 0, now()), ('e1', 'pa', 'k', 'b', 0, now());");

  const auto reported = db.try_sql(schema);
  ASSERT_EQ(reported.status, 0) << reported.err;
  EXPECT_NE(reported.err.find("siswa_ujians: 1 participant(s) hold more than one started attempt"), std::string::npos)
      << reported.err;
  EXPECT_EQ(sql("SELECT string_agg(id, ',' ORDER BY id) FROM siswa_ujians"), "a1,b1,c1,c2,d1,e1");
  EXPECT_EQ(index("siswa_ujians_peserta_jadwal_key"), "f");
  EXPECT_EQ(index("siswa_ujians_peserta_jadwal_idx"), "t");

  sql("DELETE FROM siswa_ujians WHERE id = 'c2'");  // the administrator's reset of the surplus
  for (int run = 0; run < 2; ++run) {
    const auto clean = db.try_sql(schema);
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err.find("siswa_ujians:"), std::string::npos) << clean.err;
  }
  EXPECT_EQ(index("siswa_ujians_peserta_jadwal_key"), "t");
  EXPECT_EQ(index("siswa_ujians_peserta_jadwal_idx"), "f");
  const auto second =
      db.try_sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id) VALUES ('d2', 'pd', 'j', 'b');");
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("siswa_ujians_peserta_jadwal_key"), std::string::npos) << second.err;
}

}  // namespace
