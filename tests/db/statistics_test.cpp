// Planner statistics of tables that grow within minutes, against the real database: a plan a
// session cached while the table was small is made anew once the table has grown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "component/db.hpp"
#include "component/statistics.hpp"
#include "db/db_env.hpp"

namespace cbt::component {
namespace {

using namespace std::chrono_literals;

class StatisticsTest : public testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    db_ = Db(Pool::open(dbtest::pool_opts(2, 4)));
    // One session for the prepared statement, so that its cached plan is the one looked at.
    session_ = Db(Pool::open(dbtest::pool_opts(1, 1)));
  }
  void TearDown() override {
    for (const auto& t : tables_) db_.on(bg_).exec(sql("DROP TABLE IF EXISTS " + t));
  }
  // The attempts table's columns and indexes, under a name of this test's own.
  std::string attempts_like() {
    tables_.push_back(dbtest::uniq("t_stats"));
    db_.on(bg_).exec(sql("CREATE TABLE " + tables_.back() + " (LIKE siswa_ujians INCLUDING ALL)"));
    return tables_.back();
  }
  // Inserts attempts `from`..`to` of one schedule on `runner` and has the counts reach the
  // statistics at once (rather than at the session's next report, up to seconds later).
  static void add_attempts(const Runner& r, const std::string& table, int from, int to) {
    r.exec(sql("INSERT INTO " + table + " (id, peserta_id, jadwal_id, banksoal_id, created_at) "
               "SELECT 'a' || i, 'p' || i, 'J1', 'B', now() FROM generate_series(?::int, ?::int) AS i",
               from, to));
    r.exec(sql("SELECT pg_stat_force_next_flush()"));
  }
  static Stmt once(std::string text) {
    Stmt s = sql(text);
    s.once = true;
    return s;
  }
  std::string plan_of_q() {
    std::string plan;
    for (const auto& row : session_.on(bg_).query(once("EXPLAIN EXECUTE q('p1', 'J1', 1)")))
      plan += field_as<std::string>(row[0]) + "\n";
    return plan;
  }
  // Waits until no analysis of the table is running: the keeper of another test process may be
  // analyzing it (the lock is that of ANALYZE and VACUUM), and one that finished has committed.
  void no_analysis_running(const std::string& table) {
    domain::Tx tx = db_.begin(bg_.with_timeout(30s));
    db_.on(tx).exec(sql("LOCK TABLE " + table + " IN SHARE UPDATE EXCLUSIVE MODE"));
    tx.Commit();
  }
  bool analyzed(const std::string& table) {
    return db_.on(bg_)
        .scalar<bool>(sql("SELECT last_analyze IS NOT NULL FROM pg_stat_user_tables WHERE relname = ?", table))
        .value_or(false);
  }
  static bool names(const std::vector<std::string>& got, const std::string& table) {
    return std::find(got.begin(), got.end(), "public." + table) != got.end();
  }

  Context bg_ = Context::background();
  Db db_, session_;
  std::vector<std::string> tables_;
};

// The fault: a session plans the lookup of one participant's attempt while the table holds a few
// hundred attempts of one schedule, and keeps the plan that reads the schedule's index; after the
// table has grown it still reads every attempt of the schedule for each lookup. Once the grown
// table is analyzed, the session's next run plans again and takes the unique key.
TEST_F(StatisticsTest, ACachedPlanIsMadeAnewOnceTheGrownTableIsAnalyzed) {
  const std::string t = attempts_like();
  {
    // Uncommitted until the table has grown, so that no other process's keeper analyzes it early.
    domain::Tx tx = session_.begin(bg_.with_timeout(30s));
    add_attempts(session_.on(tx), t, 1, 100);
    session_.on(tx).exec(
        once("PREPARE q(text, text, int) AS SELECT id FROM " + t + " WHERE peserta_id = $1 AND jadwal_id = $2 LIMIT $3"));
    for (int i = 0; i < 6; ++i) session_.on(tx).exec(once("EXECUTE q('p1', 'J1', 1)"));
    std::string stale;
    for (const auto& row : session_.on(tx).query(once("EXPLAIN EXECUTE q('p1', 'J1', 1)")))
      stale += field_as<std::string>(row[0]) + "\n";
    EXPECT_NE(stale.find("jadwal_id_created_at"), std::string::npos) << stale;
    add_attempts(session_.on(tx), t, 101, 5000);
    tx.Commit();
  }
  session_.on(bg_).exec(sql("SELECT pg_stat_force_next_flush()"));
  EXPECT_NE(plan_of_q().find("jadwal_id_created_at"), std::string::npos) << "growth alone plans nothing anew";

  no_analysis_running(t);
  AnalyzeGrownTables(db_, bg_.with_timeout(30s));
  no_analysis_running(t);
  EXPECT_TRUE(analyzed(t));
  const std::string fresh = plan_of_q();
  EXPECT_NE(fresh.find("peserta_id_jadwal_id"), std::string::npos) << fresh;
  // Analyzed, it is not analyzed again until it has doubled.
  EXPECT_FALSE(names(AnalyzeGrownTables(db_, bg_.with_timeout(30s)), t));
  session_.on(bg_).exec(once("DEALLOCATE q"));
}

// When a table counts as grown: rows from kAnalyzeFromRows, and twice the rows its statistics
// describe, or none at all.
TEST_F(StatisticsTest, ATableIsAnalyzedFromFiftyRowsAndThenEachTimeItHasDoubled) {
  struct Case {
    int rows_at_analysis;  // 0: never analyzed
    int rows_now;
    bool analyzed;
  };
  const Case cases[] = {
      {0, static_cast<int>(kAnalyzeFromRows) - 1, false},
      {0, static_cast<int>(kAnalyzeFromRows), true},
      {100, 199, false},
      {100, 200, true},
      {0, 0, false},
  };
  std::vector<std::string> names_of(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    names_of[i] = attempts_like();
    if (c.rows_at_analysis > 0) {
      add_attempts(db_.on(bg_), names_of[i], 1, c.rows_at_analysis);
      db_.on(bg_).exec(once("ANALYZE " + names_of[i]));
    }
    if (c.rows_now > c.rows_at_analysis) add_attempts(db_.on(bg_), names_of[i], c.rows_at_analysis + 1, c.rows_now);
  }
  const auto got = AnalyzeGrownTables(db_, bg_.with_timeout(30s));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Another process's keeper may have analyzed a grown table first; one that has not grown is
    // analyzed by none.
    if (c.analyzed)
      EXPECT_TRUE(names(got, names_of[i]) || analyzed(names_of[i])) << "case " << i;
    else
      EXPECT_FALSE(names(got, names_of[i])) << "case " << i;
  }
}

}  // namespace
}  // namespace cbt::component
