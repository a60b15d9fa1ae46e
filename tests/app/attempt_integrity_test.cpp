// One attempt per participant and schedule, and the lock order of the writes on an attempt, with
// a second session of the test's own standing in for another server or a close in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <pqxx/pqxx>
#include <thread>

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

}  // namespace
