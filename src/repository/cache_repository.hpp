#pragma once
// The in-memory byte cache behind the exam cache and the general cache.
//
// 1024 shards, each a mutex, a map and a list of its entries ordered by the second of their last
// Set. Once a second a sweeper removes, shard by shard, the entries older than the window in whole
// seconds (so an entry of a 15 s window stays readable 15 to 17 s). Get does not look at the age.
// Entries under a pinned key prefix are never swept: the settings copy and the role permission maps
// must stay for as long as the process runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/cache.hpp"

namespace cbt::repository {

struct BigCacheOptions {
  // Whole seconds of a steady clock; injectable for tests.
  std::function<std::int64_t()> now_seconds;
  // Key prefixes exempt from the sweep.
  std::vector<std::string> pinned_prefixes{"qorv-setting:", "x-menu-"};
  // Run the one-second sweeper thread (tests may sweep by hand instead).
  bool sweeper = true;
};

class BigCache : public domain::CacheRepository {
 public:
  BigCache(std::chrono::seconds window, BigCacheOptions opts);
  ~BigCache() override;

  void Delete(const std::string& key) override;
  std::string Get(const std::string& key) override;
  void Set(const std::string& key, std::string value, std::chrono::seconds lifetime = {}) override;
  std::optional<std::string> Find(const std::string& key) override;
  std::size_t DeletePrefix(const std::string& prefix) override;

  // One clean-up pass (what the sweeper runs each second).
  void sweep();
  std::size_t size() const;

  static constexpr std::size_t kShards = 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds one cache with the given life window and starts its clean-up.
std::shared_ptr<domain::CacheRepository> NewBigCache(std::chrono::seconds window);
std::shared_ptr<BigCache> NewBigCache(std::chrono::seconds window, BigCacheOptions opts);

}  // namespace cbt::repository
