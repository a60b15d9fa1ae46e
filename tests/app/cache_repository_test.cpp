// The byte caches: expiry by whole seconds of the window (with an injected clock), a second Set
// restarting life, misses and absent deletes as "Entry not found", pinned prefixes, concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "repository/cache_repository.hpp"

namespace cbt::repository {
namespace {

using namespace std::chrono_literals;

// Time starts at 1000 and moves only when a test calls at(), so expiry can be tested to the second
// without waiting.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1000);
  BigCacheOptions options() const {
    BigCacheOptions o;
    // The lambda holds the shared counter rather than the clock object, so the cache can still
    // read the time if the ManualClock is gone.
    auto n = now;
    o.now_seconds = [n] { return n->load(); };
    // With no background thread, entries expire only at the sweeps the test calls itself.
    o.sweeper = false;
    return o;
  }
  void at(std::int64_t since_start) { *now = 1000 + since_start; }
};

TEST(BigCache, ExamWindowKeepsEntriesUntilTheSweepAfterIt) {
  ManualClock clock;
  auto cache = NewBigCache(15s, clock.options());
  cache->Set("exam_cache_active_schedule", "v1", 1s);  // the lifetime argument is ignored
  struct Step {
    std::int64_t at;
    bool found;
  };
  // An entry goes when its age is greater than the window, not equal to it: at 15 s it is still
  // found, at 16 s the sweep removes it.
  for (Step s : {Step{1, true}, Step{10, true}, Step{15, true}, Step{16, false}, Step{20, false}}) {
    clock.at(s.at);
    cache->sweep();
    EXPECT_EQ(cache->Find("exam_cache_active_schedule").has_value(), s.found) << "at " << s.at << " s";
  }
}

TEST(BigCache, SecondSetReplacesValueAndRestartsLife) {
  ManualClock clock;
  auto cache = NewBigCache(15s, clock.options());
  cache->Set("k", "first");
  clock.at(10);
  cache->Set("k", "second");
  // At 20 s the first value would be past the window, but the second Set at 10 s makes the age
  // only 10. At 26 s it is 16, and the entry goes.
  clock.at(20);
  cache->sweep();
  EXPECT_EQ(cache->Get("k"), "second");
  clock.at(26);
  cache->sweep();
  EXPECT_THROW(cache->Get("k"), domain::EntryNotFound);
  EXPECT_EQ(cache->size(), 0u);
}

TEST(BigCache, MissesAndAbsentDeletesAreEntryNotFound) {
  ManualClock clock;
  auto cache = NewBigCache(15s, clock.options());
  try {
    cache->Get("never-set");
    FAIL();
  } catch (const domain::Failure& e) {
    EXPECT_STREQ(e.what(), "Entry not found");
  }
  cache->Set("other", "x");
  // A failed Delete must leave the other entries as they are, which the next line checks.
  EXPECT_THROW(cache->Delete("never-set"), domain::EntryNotFound);
  EXPECT_EQ(cache->Get("other"), "x");
  cache->Delete("other");
  EXPECT_EQ(cache->Find("other"), std::nullopt);
  EXPECT_THROW(cache->Delete("other"), domain::EntryNotFound);

  // Values are copies.
  cache->Set("c", "abc");
  auto v = cache->Get("c");
  v[0] = 'X';
  EXPECT_EQ(cache->Get("c"), "abc");
}

TEST(BigCache, SettingsCopyAndPermissionMapsNeverExpire) {
  ManualClock clock;
  // The window is 360 days. The clock later moves three windows on, where the setting and menu
  // keys remain and the x-user entry is gone.
  auto cache = NewBigCache(std::chrono::seconds(31104000), clock.options());
  cache->Set("qorv-setting:AUTO_BLOCK", "Y");
  cache->Set("x-menu-EVAL", "{}");
  cache->Set("x-user:abc", "{}");
  clock.at(60);
  cache->sweep();
  EXPECT_TRUE(cache->Find("x-user:abc"));  // a 1 s lifetime is still there a minute later
  clock.at(31104000LL * 3);
  cache->sweep();
  EXPECT_EQ(cache->Get("qorv-setting:AUTO_BLOCK"), "Y");
  EXPECT_EQ(cache->Get("x-menu-EVAL"), "{}");
  EXPECT_FALSE(cache->Find("x-user:abc"));
}

TEST(BigCache, DeletePrefixDropsOnlyThatPrefixAndTheSweepStaysRight) {
  ManualClock clock;
  auto cache = NewBigCache(15s, clock.options());
  cache->Set("x-user:a", "1");
  cache->Set("x-user:b", "2");
  cache->Set("x-menu-EVAL", "{}");
  cache->Set("x-peserta:a", "3");
  EXPECT_EQ(cache->DeletePrefix("x-user:"), 2u);
  EXPECT_EQ(cache->DeletePrefix("x-menu-"), 1u);  // pinned entries go too
  EXPECT_FALSE(cache->Find("x-user:a"));
  EXPECT_EQ(cache->Get("x-peserta:a"), "3");
  // Set again under a deleted key, it must age as a new entry. At 20 s both it and x-peserta:a are
  // past the window, so the size falls to 0 only if the pinned entry was really dropped too.
  cache->Set("x-user:a", "again");
  clock.at(20);
  cache->sweep();  // the age list holds no dangling entry of the deleted keys
  EXPECT_EQ(cache->size(), 0u);
}

TEST(BigCache, SweeperThreadRunsEverySecond) {
  // Default options use the real clock and the cache's own sweeper. Removal should take about 3 s,
  // and the loop below gives up after 6.
  auto cache = NewBigCache(1s, BigCacheOptions{});
  cache->Set("k", "v");
  cache->Set("qorv-setting:X", "kept");
  EXPECT_TRUE(cache->Find("k"));
  // Older than the window after 2 whole seconds; the next one-second sweep removes it.
  auto until = std::chrono::steady_clock::now() + 6s;
  while (cache->Find("k") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cache->Find("k"));
  EXPECT_TRUE(cache->Find("qorv-setting:X"));
}

TEST(BigCache, ConcurrentWritersReadersAndSweeps) {
  ManualClock clock;
  auto cache = NewBigCache(15s, clock.options());
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) {
      // Only this thread moves the clock, so reading and then storing it loses no update. Elapsed
      // time runs from 0 to 39 and starts over, passing the 15 s window in each round.
      clock.at((*clock.now - 1000 + 1) % 40);  // a clock that runs and wraps so sweeps remove things
      cache->sweep();
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        std::string key = "k" + std::to_string(i % 512);
        std::string val = key + "=" + std::to_string(t);
        cache->Set(key, val);
        // Another thread may have replaced or removed the entry, so a miss or another writer's
        // number is fine. Only a value made for a different key counts as bad; comparing the "="
        // too keeps "k12=3" from passing for k1.
        if (auto v = cache->Find(key); v && v->compare(0, key.size() + 1, key + "=") != 0) ++bad;
        if (i % 7 == 0) {
          try {
            // Another worker or the sweep may have removed the key first, so not finding it is
            // expected here.
            cache->Delete(key);
          } catch (const domain::EntryNotFound&) {
          }
        }
      }
    });
  // The workers are joined before the stop flag is set, so sweeps run alongside them to the end;
  // size is read once no thread is left.
  for (auto& w : workers) w.join();
  stop = true;
  sweeper.join();
  EXPECT_EQ(bad, 0);
  // Keys come from i % 512, so more than 512 entries would mean that one key was stored twice.
  EXPECT_LE(cache->size(), 512u);
}

}  // namespace
}  // namespace cbt::repository
