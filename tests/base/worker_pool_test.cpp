#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
