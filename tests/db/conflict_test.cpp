// Transactions PostgreSQL ends in a conflict (run again by the runner, never answered with the
// database's text) and the deadline of each statement of a transaction, against the real database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/lock_holder.hpp"
#include "component/db.hpp"
#include "db/db_env.hpp"

namespace cbt::component {
namespace {

using namespace std::chrono_literals;

class ConflictTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    db_ = Db(Pool::open(dbtest::pool_opts(2, 8)));
    table_ = dbtest::uniq("t_conflict");
    db_.on(bg_).exec(sql("CREATE TABLE " + table_ + " (id text PRIMARY KEY, score bigint NOT NULL DEFAULT 0)"));
    db_.on(bg_).exec(sql("INSERT INTO " + table_ + " (id) VALUES ('a'), ('b')"));
  }
  void TearDown() override {
    if (db_.pool()) db_.on(bg_).exec(sql("DROP TABLE IF EXISTS " + table_));
  }
  std::string scores() {
    return db_.on(bg_)
        .scalar<std::string>(sql("SELECT string_agg(id || '=' || score, ',' ORDER BY id) FROM " + table_))
        .value_or("");
  }
  // The body of one of two transactions that lock the rows in opposite orders: its own row first,
  // then (once the held advisory lock lets both go on together) the other's.
  void cross(domain::Tx& tx, const std::string& own, const std::string& other) {
    db_.on(tx).exec(sql("SELECT id FROM " + table_ + " WHERE id = ? FOR UPDATE", own));
    db_.on(tx).exec(sql("SELECT pg_advisory_xact_lock_shared(?::bigint)", kGate));
    db_.on(tx).exec(sql("UPDATE " + table_ + " SET score = score + 1 WHERE id = ?", other));
  }
  static constexpr std::int64_t kGate = 7710041;

  Context bg_ = Context::background();
  Db db_;
  std::string table_;
};

// Two transactions lock two rows in opposite orders, each after it took its own row: PostgreSQL
// ends one of them as a deadlock. Through the runner that one runs again once the other has
// committed, and both commit; opened by hand, it fails with a generic text that names neither
// process nor row.
TEST_F(ConflictTest, ADeadlockRunsAgainThroughTheRunnerAndNeverShowsTheDatabasesText) {
  const auto ctx = bg_.with_timeout(20s);
  {
    std::atomic<int> runs{0}, stored{0};
    std::exception_ptr failed[2];
    {
      locktest::LockHolder gate(db_);
      gate.run("SELECT pg_advisory_xact_lock(" + std::to_string(kGate) + ")");
      auto through_runner = [&](int i, const std::string& own, const std::string& other) {
        return [&, i, own, other] {
          try {
            db_.transact(ctx, [&](domain::Tx& tx) {
              ++runs;
              tx.after_commit([&] { ++stored; });
              cross(tx, own, other);
            });
          } catch (...) {
            failed[i] = std::current_exception();
          }
        };
      };
      ASSERT_TRUE(gate.release_once_waited({through_runner(0, "a", "b"), through_runner(1, "b", "a")}));
    }
    EXPECT_FALSE(failed[0]);
    EXPECT_FALSE(failed[1]);
    // The loser ran again; its second run can still take its row before the winner's waiting
    // update wakes up and be ended once more, which a loaded machine shows now and then.
    EXPECT_GE(runs.load(), 3);
    EXPECT_EQ(stored.load(), 2) << "the run rolled back in the deadlock takes its action with it";
    EXPECT_EQ(scores(), "a=1,b=1");
  }
  {
    std::optional<DbError> lost[2];
    {
      locktest::LockHolder gate(db_);
      gate.run("SELECT pg_advisory_xact_lock(" + std::to_string(kGate) + ")");
      auto by_hand = [&](int i, const std::string& own, const std::string& other) {
        return [&, i, own, other] {
          try {
            domain::Tx tx = db_.begin(ctx);
            cross(tx, own, other);
            tx.Commit();
          } catch (const DbError& e) {
            lost[i] = e;
          }
        };
      };
      ASSERT_TRUE(gate.release_once_waited({by_hand(0, "a", "b"), by_hand(1, "b", "a")}));
    }
    ASSERT_NE(lost[0].has_value(), lost[1].has_value()) << "exactly one of them is ended";
    const DbError& e = lost[0] ? *lost[0] : *lost[1];
    EXPECT_TRUE(e.conflict());
    EXPECT_EQ(e.sqlstate(), "40P01");
    EXPECT_EQ(std::string(e.what()), std::string(domain::kConflictText));
    EXPECT_NE(e.detail().find("deadlock"), std::string::npos) << e.detail();  // kept for the log
    const std::string after = scores();  // the winner's one update
    EXPECT_TRUE(after == "a=2,b=1" || after == "a=1,b=2") << after;
  }
}

// What a transaction registers to follow its commit runs once it has committed, in order, and
// never when it rolls back or its commit fails; an action that throws is logged and leaves the
// commit a success. A one-statement transaction runs them once its statement is stored, whether
// or not Commit is called.
TEST_F(ConflictTest, AfterCommitActionsRunOnlyOnceTheChangeIsStored) {
  std::string ran;
  auto note = [&](const char* what) { return [&ran, what] { ran += what; }; };
  {
    dbtest::LogCapture log;
    domain::Tx tx = db_.begin(bg_);
    db_.on(tx).exec(sql("UPDATE " + table_ + " SET score = 1 WHERE id = 'a'"));
    tx.after_commit(note("1"));
    tx.after_commit([] { throw std::runtime_error("the hub is gone"); });
    tx.after_commit(note("2"));
    EXPECT_EQ(ran, "");
    EXPECT_NO_THROW(tx.Commit());
    EXPECT_EQ(ran, "12");
    EXPECT_NE(log.text().find("the hub is gone"), std::string::npos);
  }
  EXPECT_EQ(ran, "12") << "never twice";
  ran.clear();
  {
    domain::Tx tx = db_.begin(bg_);
    db_.on(tx).exec(sql("UPDATE " + table_ + " SET score = 5 WHERE id = 'b'"));
    tx.after_commit(note("rolled back"));
  }
  {
    domain::Tx tx = db_.begin(bg_);
    tx.after_commit(note("aborted"));
    EXPECT_THROW(db_.on(tx).exec(sql("INSERT INTO " + table_ + " (id) VALUES ('a')")), DbError);
    EXPECT_THROW(tx.Commit(), DbError);
  }
  EXPECT_EQ(ran, "");
  EXPECT_EQ(scores(), "a=1,b=0");

  {
    domain::Tx tx = db_.begin_single(bg_);
    tx.after_commit(note("S"));
    db_.on(tx).exec(sql("UPDATE " + table_ + " SET score = 2 WHERE id = 'b'"));
    EXPECT_THROW(db_.on(tx).exec(sql("UPDATE " + table_ + " SET score = 3 WHERE id = 'b'")), domain::Failure);
    EXPECT_EQ(ran, "");
  }  // no Commit: the statement was stored all the same
  EXPECT_EQ(ran, "S");
  {
    domain::Tx tx = db_.begin_single(bg_);
    tx.after_commit(note("failed"));
    EXPECT_THROW(db_.on(tx).exec(sql("INSERT INTO " + table_ + " (id) VALUES ('b')")), DbError);
    EXPECT_THROW(tx.Commit(), DbError);
  }
  {
    domain::Tx tx = db_.begin_single(bg_);
    tx.after_commit(note("none"));
  }  // no statement sent: nothing stored
  EXPECT_EQ(ran, "S");
  EXPECT_EQ(scores(), "a=1,b=2");
}

// A transaction whose first statement took most of the deadline, then waits at a held lock: the
// second statement gets what is left, so the transaction ends at its deadline, not a whole budget
// after the first statement.
TEST_F(ConflictTest, AStatementAfterALongOneGetsOnlyTheTimeLeft) {
  locktest::LockHolder hold(db_);
  hold.run("SELECT id FROM " + table_ + " WHERE id = 'a' FOR UPDATE");
  for (const auto budget : {2000ms, 4500ms}) {  // under and over the whole-second rounding
    SCOPED_TRACE(budget.count());
    const auto start = std::chrono::steady_clock::now();
    const auto ctx = bg_.with_timeout(budget);
    domain::Tx tx = db_.begin(ctx);
    const double first = static_cast<double>(budget.count()) * 0.6 / 1000.0;
    db_.on(tx).exec(sql("SELECT pg_sleep(?::float8)", first));
    EXPECT_THROW(db_.on(tx).exec(sql("SELECT id FROM " + table_ + " WHERE id = 'a' FOR UPDATE")),
                 domain::DeadlineExceeded);
    const auto took = std::chrono::steady_clock::now() - start;
    // At its deadline; a whole budget after the first statement would end it at 1.6 budgets: the
    // bound lies halfway, the room a busy machine may take.
    EXPECT_LT(took, budget * 13 / 10);
    EXPECT_GT(took, budget - 1100ms);
  }
}

}  // namespace
}  // namespace cbt::component
