#pragma once
// Refuses a second concurrent run of one action for one key (a participant's duplicate requests):
// the key is taken only when absent and given back on every way out of the holder's scope.
//
//   auto hold = guard.try_take("enroll:" + pesertaId);
//   if (!hold) throw domain::ErrRaceConditionError;
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace cbt::util {

class KeyGuard {
 public:
  class Hold {
   public:
    Hold(KeyGuard* g, std::string key) : g_(g), key_(std::move(key)) {}
    Hold(Hold&& o) noexcept : g_(o.g_), key_(std::move(o.key_)) { o.g_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (g_) g_->release(key_);
    }

   private:
    KeyGuard* g_;
    std::string key_;
  };

  // The key's hold, or nullopt when another holder has it now.
  std::optional<Hold> try_take(std::string key) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!keys_.insert(key).second) return std::nullopt;
    }
    return std::optional<Hold>(std::in_place, this, std::move(key));
  }

 private:
  void release(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    keys_.erase(key);
  }

  std::mutex mu_;
  std::unordered_set<std::string> keys_;
};

}  // namespace cbt::util
