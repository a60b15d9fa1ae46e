/*
 * Hashes a key to its shard and works there under the shard's mutex, so operations on different
 * shards do not block each other. Within a shard, map holds the values and ages the order of
 * expiry, and both must change under the same lock: an unpinned entry owns exactly one node in
 * ages, a pinned one none. DeletePrefix, sweep and size lock the shards one after another, so they
 * do not see the whole cache at a single moment.
 */
#include "repository/cache_repository.hpp"

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

namespace cbt::repository {

namespace {

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Shard {
  struct Age {
    std::int64_t set_sec;
    const std::string* key;  // the map node's key (stable while the node lives)
  };
  struct Entry {
    std::string value;
    bool pinned = false;
    // Valid only while pinned is false. It lets Set and Delete remove the node without searching
    // the list.
    std::list<Age>::iterator age;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> map;
  std::list<Age> ages;  // oldest Set first; pinned entries are not in it
};

}  // namespace

struct BigCache::Impl {
  std::int64_t window;
  BigCacheOptions opts;
  // A Shard holds a mutex and cannot be moved, so the vector gets its full size here and is never
  // resized.
  std::vector<Shard> shards{kShards};
  std::jthread sweeper;

  Shard& shard(const std::string& key) { return shards[std::hash<std::string>{}(key) % kShards]; }
  bool pinned(const std::string& key) const {
    for (const auto& p : opts.pinned_prefixes)
      if (key.compare(0, p.size(), p) == 0) return true;
    return false;
  }
};

BigCache::BigCache(std::chrono::seconds window, BigCacheOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->window = window.count();
  impl_->opts = std::move(opts);
  // Must be set before the thread starts, because sweep() calls it.
  if (!impl_->opts.now_seconds) impl_->opts.now_seconds = steady_seconds;
  if (impl_->opts.sweeper) {
    impl_->sweeper = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      while (!st.stop_requested()) {
        // The predicate is always false, so a spurious wake-up does not cut the second short; a
        // stop request ends the wait at once. The local mutex guards no data, the wait just needs
        // one.
        cv.wait_for(lk, st, std::chrono::seconds(1), [] { return false; });
        if (st.stop_requested()) break;
        sweep();
      }
    });
  }
}

BigCache::~BigCache() {
  // sweep() works on impl_, so the thread must have ended before impl_ is destroyed.
  if (impl_->sweeper.joinable()) {
    impl_->sweeper.request_stop();
    impl_->sweeper.join();
  }
}

void BigCache::Delete(const std::string& key) {
  auto& s = impl_->shard(key);
  std::lock_guard g(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) throw domain::EntryNotFound();
  // The list node goes first, since its iterator is lost with the map entry.
  if (!it->second.pinned) s.ages.erase(it->second.age);
  s.map.erase(it);
}

std::string BigCache::Get(const std::string& key) {
  auto v = Find(key);
  if (!v) throw domain::EntryNotFound();
  return std::move(*v);
}

std::optional<std::string> BigCache::Find(const std::string& key) {
  auto& s = impl_->shard(key);
  std::lock_guard g(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second.value;  // a copy: callers never share the cache's bytes
}

// Expiry follows the cache's window; the lifetime argument has no effect. Writing a key again
// restarts its age.
void BigCache::Set(const std::string& key, std::string value, std::chrono::seconds) {
  auto now = impl_->opts.now_seconds();
  bool pinned = impl_->pinned(key);
  auto& s = impl_->shard(key);
  std::lock_guard g(s.mu);
  auto [it, fresh] = s.map.try_emplace(key);
  auto& e = it->second;
  // Without this the old node would stay in the list and a sweep would remove the renewed entry
  // too early.
  if (!fresh && !e.pinned) s.ages.erase(e.age);
  e.value = std::move(value);
  e.pinned = pinned;
  // Points at the key inside the map node, not at the parameter, which ends with the call.
  if (!pinned) e.age = s.ages.insert(s.ages.end(), Shard::Age{now, &it->first});
}

// Removes pinned entries too, and an empty prefix matches all keys. Returns how many were removed.
std::size_t BigCache::DeletePrefix(const std::string& prefix) {
  std::size_t n = 0;
  for (auto& s : impl_->shards) {
    std::lock_guard g(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) {
        ++it;
        continue;
      }
      if (!it->second.pinned) s.ages.erase(it->second.age);
      it = s.map.erase(it);
      ++n;
    }
  }
  return n;
}

void BigCache::sweep() {
  auto now = impl_->opts.now_seconds();
  for (auto& s : impl_->shards) {
    std::lock_guard g(s.mu);
    // The list is ordered by age, so the first young entry ends the pass. With a window of 15, an
    // entry set at second 100 survives 115 and goes at 116.
    while (!s.ages.empty() && now - s.ages.front().set_sec > impl_->window) {
      const std::string* key = s.ages.front().key;
      s.ages.pop_front();
      s.map.erase(*key);
    }
  }
}

std::size_t BigCache::size() const {
  std::size_t n = 0;
  for (auto& s : impl_->shards) {
    std::lock_guard g(s.mu);
    n += s.map.size();
  }
  return n;
}

std::shared_ptr<BigCache> NewBigCache(std::chrono::seconds window, BigCacheOptions opts) {
  if (window.count() <= 0) {
    // Only an invalid configuration can fail here; start-up ends without a message.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::exit(1);
  }
  return std::make_shared<BigCache>(window, std::move(opts));
}

std::shared_ptr<domain::CacheRepository> NewBigCache(std::chrono::seconds window) {
  return NewBigCache(window, BigCacheOptions{});
}

}  // namespace cbt::repository
