#pragma once
// A second session that holds row locks in an open transaction, to stop a request at a known
// point without a seam in the code: the request reads what it reads, then waits on a lock this
// session holds; what this transaction wrote lands first once it commits, and the request goes on
// from there. `release_once_waited` runs the requests and commits once they have got that far.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "component/db.hpp"
#include "domain/db.hpp"
#include "util/context.hpp"

namespace cbt::locktest {

class LockHolder {
 public:
  explicit LockHolder(const component::Db& db) : db_(db), tx_(db.begin(Context::background())) {
    pid_ = db_.on(tx_).scalar<std::int64_t>(component::sql("SELECT pg_backend_pid()")).value_or(0);
  }

  // One statement inside the holding transaction (a SELECT … FOR UPDATE, or a write).
  void run(const std::string& text) { db_.on(tx_).exec(component::sql(text)); }

  // True once `n` other sessions wait on this one's locks, directly or behind another waiter (the
  // second of two waiting for one row queues behind the first); false after 10 seconds.
  bool await_waiters(std::int64_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string count =
        "WITH RECURSIVE w(pid) AS (SELECT pid FROM pg_stat_activity WHERE " + std::to_string(pid_) +
        " = ANY(pg_blocking_pids(pid)) UNION SELECT a.pid FROM pg_stat_activity a JOIN w ON w.pid = "
        "ANY(pg_blocking_pids(a.pid))) SELECT count(*) FROM w";
    while (std::chrono::steady_clock::now() < until) {
      if (db_.on(Context::background()).scalar<std::int64_t>(component::sql(count)).value_or(0) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // True once a session waiting on this one's locks has waited `at_least` in its current statement;
  // false when none has after that time and 10 seconds more.
  bool await_wait_of(std::chrono::milliseconds at_least) const {
    const auto until = std::chrono::steady_clock::now() + at_least + std::chrono::seconds(10);
    const std::string waited = "SELECT count(*) FROM pg_stat_activity WHERE " + std::to_string(pid_) +
                               " = ANY(pg_blocking_pids(pid)) AND clock_timestamp() - query_start >= " +
                               std::to_string(at_least.count()) + " * interval '1 ms'";
    while (std::chrono::steady_clock::now() < until) {
      if (db_.on(Context::background()).scalar<std::int64_t>(component::sql(waited)).value_or(0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void commit() { tx_.Commit(); }
  // Lets go without keeping anything it wrote: rows it held uncommitted under a unique key become
  // free for the waiters.
  void rollback() { tx_.impl().rollback(); }

  enum class Release { Commit, Rollback };

  // Runs each request on a thread of its own, commits (or rolls back) once every one waits on this
  // session's locks (or after 10 seconds), and lets them finish; false when they never all waited.
  bool release_once_waited(const std::vector<std::function<void()>>& requests, Release how = Release::Commit) {
    std::vector<std::thread> threads;
    for (const auto& r : requests) threads.emplace_back(r);
    const bool waited = await_waiters(static_cast<std::int64_t>(requests.size()));
    if (how == Release::Commit)
      commit();
    else
      rollback();
    for (auto& t : threads) t.join();
    return waited;
  }

 private:
  const component::Db& db_;
  domain::Tx tx_;
  std::int64_t pid_ = 0;
};

}  // namespace cbt::locktest
