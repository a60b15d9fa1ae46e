#pragma once
// The general cache with a seam: runs `between` once at a watched step, right after the entry
// under the watched key is dropped (a request that falls between the two steps of ending a
// session), or right before a session entry is stored (a request that falls between a check's
// table read, or a sign-in's table write, and its cache write; an empty key watches every session
// entry, a participant's or an administrator's).
#include <functional>
#include <memory>
#include <string>

#include "domain/access_token.hpp"
#include "domain/cache.hpp"
#include "domain/peserta.hpp"

namespace cbt::cachetest {

class CheckBetweenCache : public domain::CacheRepository {
 public:
  explicit CheckBetweenCache(std::shared_ptr<domain::CacheRepository> inner) : inner_(std::move(inner)) {}
  void watch(std::string key, std::function<void()> between) {
    key_ = std::move(key);
    between_ = std::move(between);
  }
  void watch_set(std::string key, std::function<void()> between) {
    setKey_ = std::move(key);
    beforeSet_ = std::move(between);
  }
  void Delete(const std::string& key) override {
    try {
      inner_->Delete(key);
    } catch (...) {
      fire(key);
      throw;
    }
    fire(key);
  }
  std::string Get(const std::string& key) override { return inner_->Get(key); }
  void Set(const std::string& key, std::string value, std::chrono::seconds lifetime = {}) override {
    if (beforeSet_ && (key == setKey_ || (setKey_.empty() && session_entry(key)))) {
      auto run = std::move(beforeSet_);
      beforeSet_ = nullptr;
      run();
    }
    inner_->Set(key, std::move(value), lifetime);
  }
  std::optional<std::string> Find(const std::string& key) override { return inner_->Find(key); }
  std::size_t DeletePrefix(const std::string& prefix) override { return inner_->DeletePrefix(prefix); }

 private:
  static bool session_entry(const std::string& key) {
    return key.rfind(domain::kPesertaSessionPrefix, 0) == 0 || key.rfind(domain::kUserCachePrefix, 0) == 0;
  }
  void fire(const std::string& key) {
    if (key != key_ || !between_) return;
    auto run = std::move(between_);
    between_ = nullptr;
    run();
  }
  std::shared_ptr<domain::CacheRepository> inner_;
  std::string key_;
  std::function<void()> between_;
  std::string setKey_;
  std::function<void()> beforeSet_;
};

}  // namespace cbt::cachetest
