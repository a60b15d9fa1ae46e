// The pool against the real database: the open limit under concurrent callers, waiting bounded by
// the deadline, idle size 0, statements cancelled at the deadline, quoted passwords, the zone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <pqxx/connection>
#include <pqxx/nontransaction>

#include "component/db.hpp"
#include "db/db_env.hpp"

namespace cbt::component {
namespace {

using namespace std::chrono_literals;
using dbtest::pool_opts;

std::int64_t backend_pid(const Db& db, const Context& ctx) {
  return db.on(ctx).scalar<std::int64_t>(sql("SELECT pg_backend_pid()")).value();
}

TEST(Pool, OpenLimitHoldsUnderConcurrentCallers) {
  CBT_REQUIRE_DB();
  auto conf = dbtest::db_conf();
  std::string app = dbtest::uniq("cbtpool");
  auto opts = pool_opts(5, 5, conf);
  opts.conninfo += " application_name=" + quote_conninfo_value(app);
  auto pool = Pool::open(opts);
  Db db(pool);

  // The server's own view of how many sessions the pool has open, sampled while the callers run.
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> server_peak{0};
  std::thread sampler([&] {
    pqxx::connection c(connection_string(conf));
    while (!done) {
      pqxx::nontransaction w(c);
      auto n = w.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = " + w.quote(app))[0][0]
                   .as<std::int64_t>();
      if (n > server_peak) server_peak = n;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&] {
      auto ctx = Context::background().with_timeout(10s);
      db.on(ctx).exec(sql("SELECT pg_sleep(0.3)"));
      ++ok;
    });
  for (auto& t : callers) t.join();
  done = true;
  sampler.join();

  EXPECT_EQ(ok, 10);
  EXPECT_LE(pool->stats().max_open_seen, 5);
  EXPECT_LE(server_peak.load(), 5);
  EXPECT_GE(server_peak.load(), 2);  // the callers really overlapped
}

TEST(Pool, WaitingCallerGetsTheDeadlineError) {
  CBT_REQUIRE_DB();
  auto pool = Pool::open(pool_opts(1, 1));
  Db db(pool);
  auto held = pool->acquire(Context::background());

  auto ctx = Context::background().with_timeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(db.on(ctx).exec(sql("SELECT 1")), domain::DeadlineExceeded);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 1500ms);

  // Refused outright once the deadline has passed: no wait, no connection opened.
  auto opened = pool->stats().opened_total;
  held = Pool::Lease();
  EXPECT_THROW(db.on(ctx).exec(sql("SELECT 1")), domain::DeadlineExceeded);
  EXPECT_THROW(db.begin(ctx), domain::DeadlineExceeded);
  EXPECT_EQ(pool->stats().opened_total, opened);
}

TEST(Pool, IdleSizeDecidesWhetherConnectionsAreReused) {
  CBT_REQUIRE_DB();
  auto ctx = Context::background();
  Db fresh(Pool::open(pool_opts(0, 0)));
  auto p1 = backend_pid(fresh, ctx);
  EXPECT_NE(p1, backend_pid(fresh, ctx));
  EXPECT_EQ(fresh.pool()->stats().open, 0);  // nothing kept after the statement

  Db kept(Pool::open(pool_opts(2, 0)));
  auto k1 = backend_pid(kept, ctx);
  EXPECT_EQ(k1, backend_pid(kept, ctx));
  EXPECT_EQ(kept.pool()->stats().idle, 1);

  // An idle limit above a positive open limit is lowered to it.
  auto lowered = Pool::open(pool_opts(10, 3));
  EXPECT_EQ(lowered->options().max_idle, 3);
}

TEST(Pool, StatementIsCancelledAtTheDeadlineAndTheConnectionStaysUsable) {
  CBT_REQUIRE_DB();
  Db db(Pool::open(pool_opts(1, 1)));
  auto pid = backend_pid(db, Context::background());

  auto ctx = Context::background().with_timeout(300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(db.on(ctx).exec(sql("SELECT pg_sleep(5)")), domain::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Same connection, and the short timeout did not stay behind on it.
  auto bg = Context::background();
  EXPECT_EQ(backend_pid(db, bg), pid);
  EXPECT_NO_THROW(db.on(bg).exec(sql("SELECT pg_sleep(0.5)")));
  auto longer = Context::background().with_timeout(5s);
  EXPECT_NO_THROW(db.on(longer).exec(sql("SELECT pg_sleep(0.4)")));
}

TEST(Pool, DeadlinePassingInsideATransactionFailsItsLaterStatementsAndCommit) {
  CBT_REQUIRE_DB();
  Db db(Pool::open(pool_opts(1, 1)));
  auto bg = Context::background();
  std::string table = dbtest::uniq("t_txdeadline");
  db.on(bg).exec(sql("CREATE TABLE " + table + " (v text)"));

  {
    auto ctx = Context::background().with_timeout(300ms);
    dbtest::LogCapture cap;
    domain::Tx tx = db.begin(ctx);
    db.on(tx).exec(Insert(table).columns({"v"}).values("x"));
    EXPECT_THROW(db.on(tx).exec(sql("SELECT pg_sleep(2)")), domain::DeadlineExceeded);
    EXPECT_THROW(db.on(tx).exec(Insert(table).columns({"v"}).values("y")), domain::DeadlineExceeded);
    EXPECT_THROW(tx.Commit(), domain::DeadlineExceeded);
  }
  EXPECT_EQ(db.on(bg).scalar<std::int64_t>(sql("SELECT count(*) FROM " + table)), 0);
  db.on(bg).exec(sql("DROP TABLE " + table));
}

// Less than a millisecond left is passed, for a statement and a commit alike: the commit is
// refused with the deadline's error and nothing of the transaction stays, instead of a COMMIT
// reaching the server in that last millisecond.
TEST(Pool, TheLastMillisecondOfADeadlineIsPassedEverywhere) {
  CBT_REQUIRE_DB();
  Db db(Pool::open(pool_opts(1, 1)));
  auto bg = Context::background();
  std::string table = dbtest::uniq("t_lastms");
  db.on(bg).exec(sql("CREATE TABLE " + table + " (v text)"));

  const auto last = Context::background().with_deadline(Context::Clock::now() + 500us);
  EXPECT_TRUE(last.expired());
  EXPECT_EQ(last.remaining(), 0ms);
  EXPECT_THROW(db.on(last).exec(Insert(table).columns({"v"}).values("early")), domain::DeadlineExceeded);

  {
    const auto deadline = Context::Clock::now() + 300ms;
    const auto ctx = Context::background().with_deadline(deadline);
    domain::Tx tx = db.begin(ctx);
    db.on(tx).exec(Insert(table).columns({"v"}).values("x"));
    // Into the deadline's last millisecond on purpose: waiting for a point of the clock, not for
    // something else to happen.
    while (Context::Clock::now() < deadline - 500us) {
    }
    EXPECT_TRUE(ctx.expired());
    EXPECT_THROW(tx.Commit(), domain::DeadlineExceeded);
  }  // the transaction gives its connection back, rolled back
  EXPECT_EQ(db.on(bg).scalar<std::int64_t>(sql("SELECT count(*) FROM " + table)), 0);
  db.on(bg).exec(sql("DROP TABLE " + table));
}

TEST(Pool, PasswordWithBlankAndQuoteConnects) {
  CBT_REQUIRE_DB();
  auto conf = dbtest::db_conf();
  std::string role = dbtest::uniq("cbt_pw");
  std::string pass = "a b'c\\d \"e";
  pqxx::connection admin(connection_string(conf));
  {
    pqxx::nontransaction w(admin);
    w.exec("CREATE ROLE " + w.quote_name(role) + " LOGIN PASSWORD " + w.quote(pass));
  }
  auto user = conf;
  user.User = role;
  user.Pass = pass;
  auto pool = Pool::open(pool_opts(0, 0, user));
  EXPECT_NO_THROW(pool->ping(Context::background()));
  user.Pass = "a b";  // the same text cut at the blank is refused, so the whole text really counted
  EXPECT_THROW(Pool::open(pool_opts(0, 0, user))->ping(Context::background()), domain::Failure);
  pqxx::nontransaction w(admin);
  w.exec("DROP ROLE " + w.quote_name(role));
}

TEST(Pool, SessionsUseTheConfiguredZone) {
  CBT_REQUIRE_DB();
  auto conf = dbtest::db_conf();
  conf.Tz = "Asia/Jakarta";
  Db db(Pool::open(pool_opts(0, 0, conf)));
  auto bg = Context::background();
  EXPECT_EQ(db.on(bg).scalar<std::string>(sql("SHOW TimeZone")), "Asia/Jakarta");
  // A text without a zone is read in the session's zone (+07), and times come back with its offset.
  auto t = db.on(bg).scalar<Time>(sql("SELECT '2024-03-07 09:05:03'::timestamptz"));
  ASSERT_TRUE(t);
  EXPECT_EQ(timeutil::pg_utc(t->us), "2024-03-07T02:05:03.000000Z");
  Time bound;
  bound.us = t->us;
  EXPECT_EQ(db.on(bg).scalar<std::string>(sql("SELECT ?::timestamptz::text", bound)), "2024-03-07 09:05:03+07");
}

TEST(GetDatabaseConnection, UnreachableDatabaseEndsTheProcess) {
  CBT_REQUIRE_DB();
  auto conf = dbtest::db_conf();
  conf.Name = "no_such_database_cbt";
  EXPECT_EXIT(GetDatabaseConnection(conf), testing::ExitedWithCode(1),
              "failed open connection to db: .*no_such_database_cbt");
}

TEST(Pool, ALoadAboveTheIdleLimitReusesConnectionsInsteadOfChurning) {
  CBT_REQUIRE_DB();
  auto pool = Pool::open(pool_opts(2, 8));
  auto ctx = Context::background();
  // Bursts of six callers over an idle limit of two: the surplus stays for the next burst.
  for (int burst = 0; burst < 5; ++burst) {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 6; ++i) held.push_back(pool->acquire(ctx));
  }
  EXPECT_EQ(pool->stats().opened_total, 6);
  EXPECT_EQ(pool->stats().idle, 6);
}

}  // namespace
}  // namespace cbt::component
