#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/worker_pool.hpp"

namespace {

using cbt::util::WorkerPool;
using namespace std::chrono_literals;

// Many posters against few threads, with the threads going idle and being woken all along:
// every task runs exactly once, none is lost to a wake-up that came too early or too late.
TEST(WorkerPool, EveryTaskOfManyPostersRunsOnce) {
  WorkerPool pool(4);
  constexpr int kPosters = 6, kEach = 5000;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        pool.post([&, k = p * kEach + i] {
          runs[k].fetch_add(1);
          done.fetch_add(1);
        });
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // lets the threads fall asleep
      }
    });
  for (auto& t : posters) t.join();
  for (int i = 0; i < 2000 && done.load() < kPosters * kEach; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), kPosters * kEach);
  for (auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(WorkerPool, AThrowingTaskLeavesItsThreadWorking) {
  WorkerPool pool(1);
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// The niceness asked for is an absolute floor: the pool's threads run at it when the thread that
// built the pool runs below it, and keep that thread's own when it runs above (never raised in
// priority, which root could do); the building thread keeps its own. Holds at any niceness the
// tests start at.
TEST(WorkerPool, ThreadsRunAtLeastAtTheNicenessAsked) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  std::vector<int> asked{std::min(own + 5, 19)};
  if (own > 0) asked.push_back(own - 1);
  for (const int nice : asked) {
    SCOPED_TRACE("asked " + std::to_string(nice) + ", started at " + std::to_string(own));
    WorkerPool pool(2, nice);
    std::vector<std::future<int>> seen;
    for (int i = 0; i < 4; ++i) {
      auto p = std::make_shared<std::promise<int>>();
      seen.push_back(p->get_future());
      pool.post([p] { p->set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
    }
    for (auto& f : seen) EXPECT_EQ(f.get(), std::max(own, nice));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);
  }
}

// Stop lets the running task finish; the waiting ones never run and are freed with the pool.
TEST(WorkerPool, StopRunsNothingMoreAndFreesWhatWaited) {
  auto alive = std::make_shared<int>(0);
  std::atomic<int> later{0};
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  {
    WorkerPool pool(1);
    pool.post([&] {
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 10; ++i) pool.post([&later, keep = alive] { later.fetch_add(1); });
    EXPECT_EQ(alive.use_count(), 11);
    pool.stop();
    release.set_value();
    pool.join();
    pool.post([&later] { later.fetch_add(1); });  // after stop: dropped
  }
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(alive.use_count(), 1);
}

// With every thread held, tasks that nobody takes by their deadline are expired (near the
// deadline, never run); the ones taken in time run and are never expired; a plain task ahead of
// them in the queue neither hides them from the watch nor is touched by it.
TEST(WorkerPool, TasksNotTakenByTheirDeadlineAreExpiredInsteadOfRun) {
  WorkerPool pool(1);
  std::promise<void> release;
  auto held = release.get_future().share();
  pool.post([held] { held.wait(); });
  std::atomic<int> plain{0}, ran_late{0}, expired{0}, ran{0}, expired_in_time{0};
  pool.post([&] { plain.fetch_add(1); });
  const auto start = WorkerPool::Clock::now();
  std::atomic<long long> expired_after_ms{-1};
  for (int i = 0; i < 3; ++i)
    pool.post_until(start + 60ms, [&] { ran_late.fetch_add(1); },
                    [&] {
                      expired.fetch_add(1);
                      expired_after_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 WorkerPool::Clock::now() - start)
                                                 .count());
                    });
  for (int i = 0; i < 2000 && expired.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(expired.load(), 3);
  EXPECT_GE(expired_after_ms.load(), 60);
  EXPECT_LT(expired_after_ms.load(), 1000);
  // Taken in time: runs, and the watch leaves it alone.
  pool.post_until(WorkerPool::Clock::now() + 10s, [&] { ran.fetch_add(1); }, [&] { expired_in_time.fetch_add(1); });
  release.set_value();
  for (int i = 0; i < 2000 && (ran.load() < 1 || plain.load() < 1); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(3 * WorkerPool::kWatchTick);
  EXPECT_EQ(plain.load(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ran_late.load(), 0);
  EXPECT_EQ(expired_in_time.load(), 0);
  EXPECT_EQ(expired.load(), 3);
}

}  // namespace
