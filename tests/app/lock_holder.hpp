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

  void commit() { tx_.Commit(); }

  // Runs each request on a thread of its own, commits once every one waits on this session's locks
  // (or after 10 seconds), and lets them finish; false when they never all waited.
  bool release_once_waited(const std::vector<std::function<void()>>& requests) {
    std::vector<std::thread> threads;
    for (const auto& r : requests) threads.emplace_back(r);
    const bool waited = await_waiters(static_cast<std::int64_t>(requests.size()));
    commit();
    for (auto& t : threads) t.join();
    return waited;
  }

 private:
  const component::Db& db_;
  domain::Tx tx_;
  std::int64_t pid_ = 0;
};

}  // namespace cbt::locktest
