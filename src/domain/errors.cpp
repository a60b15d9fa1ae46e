#include "domain/errors.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace cbt::domain {

namespace {

struct Names {
  std::mutex mu;
  std::map<std::string, std::pair<const char*, std::string>, std::less<>> byName;
  std::atomic<bool> sealed{false};
};

Names& names() {
  static Names n;
  return n;
}

}  // namespace

namespace detail {

void NoteErrorName(const char* name, const char* text) noexcept {
  Names& n = names();
  if (!name || n.sealed.load(std::memory_order_acquire)) return;
  try {
    std::lock_guard lock(n.mu);
    if (n.sealed.load(std::memory_order_relaxed)) return;
    n.byName.try_emplace(name, name, text ? text : "");
  } catch (...) {
    // out of memory at start-up: the name is only unknown
  }
}

}  // namespace detail

void SealErrorNames() noexcept {
  Names& n = names();
  std::lock_guard lock(n.mu);
  n.sealed.store(true, std::memory_order_release);
}

KnownError KnownErrorNamed(std::string_view name) noexcept {
  Names& n = names();
  // Sealed, the map no longer changes: it is read without the lock.
  std::unique_lock lock(n.mu, std::defer_lock);
  if (!n.sealed.load(std::memory_order_acquire)) lock.lock();
  auto it = n.byName.find(name);
  if (it == n.byName.end()) return {};
  return {it->second.first, it->second.second.c_str()};
}

}  // namespace cbt::domain
