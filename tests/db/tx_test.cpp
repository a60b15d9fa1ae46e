// Transactions and the release convention, row mapping, bulk inserts and bound values, against
// the real database.
#include <gtest/gtest.h>

#include <thread>

#include "component/db.hpp"
#include "db/db_env.hpp"
#include "util/hai/hai.hpp"

namespace cbt::component {
namespace {

using namespace std::chrono_literals;

class DbTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    db_ = Db(Pool::open(dbtest::pool_opts(2, 4)));
    table_ = dbtest::uniq("t_rows");
    db_.on(bg_).exec(sql("CREATE TABLE " + table_ +
                         " (id text PRIMARY KEY, name text, score bigint, ratio double precision, active boolean,"
                         " at timestamptz, note text, seen timestamptz, rank integer)"));
  }
  void TearDown() override {
    if (db_.pool()) db_.on(bg_).exec(sql("DROP TABLE IF EXISTS " + table_));
  }
  std::int64_t count() { return db_.on(bg_).scalar<std::int64_t>(sql("SELECT count(*) FROM " + table_)).value(); }

  Context bg_ = Context::background();
  Db db_;
  std::string table_;
};

struct Row {
  std::string Id;
  std::string Name;
  std::int64_t Score = 0;
  double Ratio = 0;
  bool Active = false;
  Time At;
  NullString Note;
  NullTime Seen;
  NullInt32 Rank;
};
CBT_RECORD(Row,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Score, "score", ""),
  CBT_FIELD(Ratio, "ratio", ""),
  CBT_FIELD(Active, "active", ""),
  CBT_FIELD(At, "at", ""),
  CBT_FIELD(Note, "note", ""),
  CBT_FIELD(Seen, "seen", ""),
  CBT_FIELD(Rank, "rank", ""))

// The convention as a service writes it: log each failure with its tag, the handle releases.
void two_writes(const Db& db, const Context& ctx, const std::string& table, const Row& a, const Row& b) {
  domain::Tx tx = db.begin(ctx);
  try {
    db.on(tx).exec(Insert(table).record(a));
    db.on(tx).exec(Insert(table).record(b));
    tx.Commit();
  } catch (const std::exception& e) {
    hai::Error(ctx, "[ID:test-two-writes]", e.what());
    throw;
  }
}

TEST_F(DbTest, FailedSecondWriteLeavesNothingAndLogsErrorThenRelease) {
  dbtest::LogCapture cap;
  Row a{"r1", "first"};
  Row dup{"r1", "same key"};
  try {
    two_writes(db_, bg_, table_, a, dup);
    FAIL() << "the duplicate key must fail";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.unique_violation()) << e.what();
  }
  EXPECT_EQ(count(), 0);
  auto log = cap.text();
  auto err = log.find("[ID:test-two-writes]");
  auto rel = log.find("TRX RELEASED");
  ASSERT_NE(err, std::string::npos) << log;
  ASSERT_NE(rel, std::string::npos) << log;
  EXPECT_LT(err, rel);
}

TEST_F(DbTest, CommitKeepsRowsAndStillLogsRelease) {
  dbtest::LogCapture cap;
  two_writes(db_, bg_, table_, Row{"r1", "a"}, Row{"r2", "b"});
  EXPECT_EQ(count(), 2);
  EXPECT_NE(cap.text().find("TRX RELEASED"), std::string::npos);
  EXPECT_EQ(db_.pool()->stats().open, db_.pool()->stats().idle);  // the connection went back
}

TEST_F(DbTest, RecordsRoundTripThroughTheFieldTable) {
  Row full{"r1", "Ann", 9007199254740993LL, 0.1, true, Time{1709777103123450LL}, NullString("n"),
           NullTime(Time{1709777103000000LL}), NullInt32(-7)};
  Row empty{"r2", "", 0, 0, false, Time{}, NullString{}, NullTime{}, NullInt32{}};
  db_.on(bg_).insert_records(table_, std::vector<Row>{full, empty});

  auto rows = db_.on(bg_).list<Row>(Select(columns<Row>()).from(table_).order_by("id"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Score, full.Score);
  EXPECT_EQ(rows[0].Ratio, 0.1);
  EXPECT_TRUE(rows[0].Active);
  EXPECT_EQ(rows[0].At, full.At);
  EXPECT_EQ(rows[0].Note, full.Note);
  EXPECT_EQ(rows[0].Seen, full.Seen);
  EXPECT_EQ(rows[0].Rank, full.Rank);
  EXPECT_TRUE(rows[1].At.is_zero());  // NULL <-> zero time
  EXPECT_FALSE(rows[1].Note.valid);
  EXPECT_FALSE(rows[1].Seen.valid);
  EXPECT_FALSE(rows[1].Rank.valid);

  // A partial select fills only what it read; first() leaves the record alone on no row.
  Row part;
  part.Score = 42;
  ASSERT_TRUE(db_.on(bg_).first(Select({"id", "name"}).from(table_).where("id = ?", "r1"), part));
  EXPECT_EQ(part.Name, "Ann");
  EXPECT_EQ(part.Score, 42);
  Row none;
  EXPECT_FALSE(db_.on(bg_).first(Select(columns<Row>()).from(table_).where("id = ?", "zz"), none));
  EXPECT_TRUE(none.Id.empty());

  EXPECT_EQ(db_.on(bg_).exec(Update(table_).set("name", "Bo").where_in("id", std::vector<std::string>{"r1", "r2"})), 2);
  EXPECT_EQ(db_.on(bg_).exec(Delete(table_).where("id = ?", "r2")), 1);
  EXPECT_EQ(db_.on(bg_).list<Row>(Select(columns<Row>()).from(table_).where_in("id", std::vector<std::string>{}))
                .size(),
            0u);  // an empty list matches nothing
}

TEST_F(DbTest, ValuesThatLookLikeSqlAreStoredVerbatim) {
  const std::vector<std::string> nasty = {"'; DROP TABLE " + table_ + "; --", "O'Brien", "back\\slash", "$1 ? ??",
                                          "50% _off_", "\"quoted\"", "{\"a\",\"b\"}", "ünï\xc3\xa7ødé"};
  for (std::size_t i = 0; i < nasty.size(); ++i)
    db_.on(bg_).exec(Insert(table_).columns({"id", "name"}).values("n" + std::to_string(i), nasty[i]));
  EXPECT_EQ(count(), static_cast<std::int64_t>(nasty.size()));
  for (std::size_t i = 0; i < nasty.size(); ++i) {
    Row r;
    ASSERT_TRUE(db_.on(bg_).first(Select(columns<Row>()).from(table_).where("name = ?", nasty[i]), r)) << nasty[i];
    EXPECT_EQ(r.Id, "n" + std::to_string(i));
  }
  // IN lists quote their elements; LIKE escaping makes wildcards literal.
  auto hit = db_.on(bg_).list<Row>(Select(columns<Row>()).from(table_).where_in("name", nasty));
  EXPECT_EQ(hit.size(), nasty.size());
  auto like = db_.on(bg_).list<Row>(
      Select(columns<Row>()).from(table_).where("name LIKE ? ESCAPE '\\'", like_contains("% _")));
  ASSERT_EQ(like.size(), 1u);
  EXPECT_EQ(like[0].Name, "50% _off_");
}

TEST_F(DbTest, BulkInsertSplitsUnderTheParameterLimit) {
  std::vector<Row> rows(20000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].Id = "b" + std::to_string(i);
    rows[i].Name = "n";
    rows[i].Score = static_cast<std::int64_t>(i);
  }
  Insert ins(table_);
  ins.columns({"id", "name", "score", "ratio", "active"});
  for (const auto& r : rows) ins.values(r.Id, r.Name, r.Score, r.Ratio, r.Active);
  EXPECT_EQ(db_.on(bg_).insert_all(ins), 20000);
  EXPECT_EQ(count(), 20000);

  // Inside a transaction the chunks belong to it: a rollback removes all of them.
  db_.on(bg_).exec(sql("TRUNCATE " + table_));
  {
    dbtest::LogCapture cap;
    domain::Tx tx = db_.begin(bg_);
    EXPECT_EQ(db_.on(tx).insert_records(table_, rows), 20000);
  }
  EXPECT_EQ(count(), 0);

  // On the pool the chunks share one transaction: a failure in the last chunk keeps none.
  rows.back().Id = rows.front().Id;
  EXPECT_THROW(db_.on(bg_).insert_records(table_, rows), DbError);
  EXPECT_EQ(count(), 0);
}

TEST_F(DbTest, BrokenConnectionIsNotReused) {
  auto pid = db_.on(bg_).scalar<std::int64_t>(sql("SELECT pg_backend_pid()")).value();
  Db other(Pool::open(dbtest::pool_opts(0, 0)));
  other.on(bg_).exec(sql("SELECT pg_terminate_backend(?)", pid));
  // pg_terminate_backend only signals the backend: wait until it has gone, however busy the
  // machine, so that the pooled connection is surely dead.
  for (int i = 0; i < 1000; ++i) {
    auto alive = other.on(bg_).scalar<std::int64_t>(sql("SELECT count(*) FROM pg_stat_activity WHERE pid = ?", pid));
    if (alive && *alive == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // The pooled connection is dead: its statement fails, and the next one runs on a new session.
  EXPECT_THROW(db_.on(bg_).exec(sql("SELECT 1")), domain::Failure);
  auto again = db_.on(bg_).scalar<std::int64_t>(sql("SELECT pg_backend_pid()"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, pid);
}

// A snapshot transaction bound to a context: reads through the context see the rows as they were
// when it began, and it refuses writes.
TEST_F(DbTest, SnapshotBoundToAContextSeesOneStateAndRefusesWrites) {
  db_.on(bg_).exec(sql("INSERT INTO " + table_ + " (id, name) VALUES ('a', 'x')"));
  domain::Tx snap = db_.begin_snapshot(bg_);
  const Context in = domain::WithinTx(bg_, snap);
  auto n = [&](const Context& c) {
    return db_.on(c).scalar<std::int64_t>(sql("SELECT count(*) FROM " + table_)).value();
  };
  EXPECT_EQ(n(in), 1);
  db_.on(bg_).exec(sql("INSERT INTO " + table_ + " (id, name) VALUES ('b', 'y')"));
  EXPECT_EQ(n(in), 1) << "the later row is not in the snapshot";
  EXPECT_EQ(n(bg_), 2);
  EXPECT_THROW(db_.on(in).exec(sql("DELETE FROM " + table_)), DbError);
}

// A statement that failed inside a transaction aborts it, whoever caught the error: the server
// answers the COMMIT with ROLLBACK, and that must not pass for a commit.
TEST_F(DbTest, CommitAfterACaughtFailureIsReportedAsTheRollbackItIs) {
  domain::Tx tx = db_.begin(bg_);
  db_.on(tx).exec(sql("INSERT INTO " + table_ + " (id, name) VALUES ('a', 'x')"));
  try {
    db_.on(tx).exec(sql("INSERT INTO " + table_ + " (id, name) VALUES ('a', 'again')"));
    FAIL() << "the duplicate key went in";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.unique_violation());
  }
  try {
    tx.Commit();
    FAIL() << "the commit of an aborted transaction passed";
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlstate(), "25P02");
  }
  EXPECT_EQ(count(), 0);
}

// A session left inside a transaction (a BEGIN sent as a plain statement) is closed, not lent to
// the next caller with the transaction still open.
TEST_F(DbTest, ASessionLeftInsideATransactionIsNotReused) {
  auto pid = db_.on(bg_).scalar<std::int64_t>(sql("SELECT pg_backend_pid()")).value();
  db_.on(bg_).exec(sql("BEGIN"));
  auto next = db_.on(bg_).scalar<std::int64_t>(sql("SELECT pg_backend_pid()")).value();
  EXPECT_NE(next, pid);
  db_.on(bg_).exec(sql("INSERT INTO " + table_ + " (id, name) VALUES ('b', 'y')"));
  EXPECT_EQ(count(), 1) << "the insert ran inside nobody's transaction";
}

// Statements are prepared once per session, the prepared ones stay bounded however many texts
// run, and a table changed under a prepared statement does not fail the next run of it.
TEST_F(DbTest, StatementsArePreparedOncePerSessionBoundedAndReplannedAfterAChange) {
  Db one(Pool::open(dbtest::pool_opts(1, 1)));
  auto prepared = [&](const std::string& text) {
    return one.on(bg_)
        .scalar<std::int64_t>(sql("SELECT count(*) FROM pg_prepared_statements WHERE statement = ?", text))
        .value();
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one.on(bg_).scalar<std::int64_t>(sql("SELECT ?::int + 1", i)).value(), i + 1);
  EXPECT_EQ(prepared("SELECT $1::int + 1"), 1);
  for (int i = 0; i < 250; ++i)
    EXPECT_EQ(one.on(bg_).scalar<std::int64_t>(sql("SELECT ?::int + " + std::to_string(i), 1)).value(), i + 1);
  auto all = one.on(bg_).scalar<std::int64_t>(sql("SELECT count(*) FROM pg_prepared_statements")).value();
  EXPECT_LE(all, static_cast<std::int64_t>(StatementCache::kCapacity));
  EXPECT_GT(all, 100);

  const std::string text = "SELECT * FROM " + table_ + " ORDER BY id";
  one.on(bg_).exec(sql("INSERT INTO " + table_ + " (id, name) VALUES ('a', 'x')"));
  EXPECT_EQ(one.on(bg_).query(sql(text)).columns(), 9u);
  one.on(bg_).exec(sql("ALTER TABLE " + table_ + " ADD COLUMN extra text"));
  auto r = one.on(bg_).query(sql(text));
  EXPECT_EQ(r.columns(), 10u);
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace cbt::component
