#include "service/peserta_sessions.hpp"

#include <array>
#include <atomic>
#include <functional>

namespace cbt::service::sessions {
namespace {

constexpr std::size_t kSlots = std::size_t{1} << 14;

struct Generations {
  std::atomic<std::uint64_t> all{0};
  std::array<std::atomic<std::uint64_t>, kSlots> slots{};
};

Generations& table() {
  static Generations g;
  return g;
}

std::atomic<std::uint64_t>& slot_of(std::string_view id, Kind kind) {
  // The kind moves the slot, so an administrator and a participant of one id share no counter.
  const std::size_t h = std::hash<std::string_view>{}(id) + static_cast<std::size_t>(kind);
  return table().slots[h % kSlots];
}

}  // namespace

// Both counters only grow, so their sum moves whenever either does.
std::uint64_t Generation(std::string_view id, Kind kind) { return table().all.load() + slot_of(id, kind).load(); }

void Bump(std::string_view id, Kind kind) { slot_of(id, kind).fetch_add(1); }

void BumpAll() { table().all.fetch_add(1); }

bool Remember(domain::CacheRepository& cache, const std::string& key, std::string value, std::string_view id,
              std::uint64_t seen, Kind kind) {
  if (Generation(id, kind) != seen) return false;
  cache.Set(key, std::move(value));
  // An ending whose move this look does not see drops the entry after it. One whose move it sees
  // may have dropped the entry before this write brought it back, so it is taken back here.
  if (Generation(id, kind) == seen) return true;
  try {
    cache.Delete(key);
  } catch (const domain::EntryNotFound&) {
  }
  return false;
}

std::string_view PesertaIdOf(std::string_view token) { return token.substr(0, token.find('|')); }

}  // namespace cbt::service::sessions
