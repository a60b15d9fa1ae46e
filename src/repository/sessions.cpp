#include "repository/sessions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace cbt::sessions {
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

// ---------------------------------------------------------------- ending

namespace {

std::shared_mutex listeners_mu;
std::vector<std::weak_ptr<Listener>>& listeners() {
  static std::vector<std::weak_ptr<Listener>> l;
  return l;
}

}  // namespace

struct StreamWatch::State {
  Kind kind;
  std::string id;
  std::atomic<bool> ended{false};
};

namespace {

// Open streams by kind and account. Locked only to add, remove or mark: never over I/O.
std::mutex streams_mu;
std::unordered_multimap<std::string, std::weak_ptr<StreamWatch::State>>& streams() {
  static std::unordered_multimap<std::string, std::weak_ptr<StreamWatch::State>> m;
  return m;
}
std::string stream_key(Kind kind, std::string_view id) {
  std::string k(1, static_cast<char>('0' + static_cast<int>(kind)));
  k.append(id);
  return k;
}

void drop_keys(domain::CacheRepository* cache, const std::vector<std::string>& keys,
               std::string_view prefix = {}) noexcept {
  if (!cache) return;
  for (const auto& k : keys) {
    try {
      cache->Delete(k);
    } catch (...) {
      // Absent already; an in-memory cache fails no other way.
    }
  }
  if (prefix.empty()) return;
  try {
    cache->DeletePrefix(std::string(prefix));
  } catch (...) {
  }
}

void bump(Kind kind, std::string_view id) noexcept {
  if (id.empty())
    BumpAll();
  else
    Bump(id, kind);
}

template <class Fn>
void each_listener(Fn&& fn) noexcept {
  try {
    std::vector<std::shared_ptr<Listener>> live;
    {
      std::shared_lock lk(listeners_mu);
      for (const auto& w : listeners())
        if (auto l = w.lock()) live.push_back(std::move(l));
    }
    for (const auto& l : live) fn(*l);
  } catch (...) {
    // Only an allocation can fail here.
  }
}

void end_streams(Kind kind, std::string_view id) noexcept {
  try {
    std::lock_guard lk(streams_mu);
    auto mark = [](const std::weak_ptr<StreamWatch::State>& w) {
      if (auto s = w.lock()) s->ended.store(true);
    };
    if (id.empty()) {
      for (const auto& [_, w] : streams())
        if (auto s = w.lock(); s && s->kind == kind) s->ended.store(true);
      return;
    }
    auto [b, e] = streams().equal_range(stream_key(kind, id));
    for (auto it = b; it != e; ++it) mark(it->second);
  } catch (...) {
  }
}

}  // namespace

void End(domain::CacheRepository* cache, const Ending& ending) noexcept {
  bump(ending.kind, ending.id);
  drop_keys(cache, ending.cache_keys, ending.cache_prefix);
  bump(ending.kind, ending.id);
  each_listener([&](Listener& l) { l.SessionsEnded(ending); });
  // A sign-out of one token leaves the account's other sockets, but a chat stream is opened
  // without a token: it follows its account, and a sign-out stops it too.
  end_streams(ending.kind, ending.id);
}

void EndAfterCommit(domain::Tx& tx, std::shared_ptr<domain::CacheRepository> cache, Ending ending) {
  tx.after_commit([cache = std::move(cache), ending = std::move(ending)] { End(cache.get(), ending); });
}

void Refresh(domain::CacheRepository* cache, Kind kind, std::string_view id,
             const std::vector<std::string>& cache_keys, std::string_view cache_prefix) noexcept {
  bump(kind, id);
  drop_keys(cache, cache_keys, cache_prefix);
}

void RightsChanged(const std::string& role, const std::string& permission_map) noexcept {
  each_listener([&](Listener& l) { l.RoleRightsChanged(role, permission_map); });
}

void Listen(std::weak_ptr<Listener> listener) {
  std::unique_lock lk(listeners_mu);
  auto& l = listeners();
  std::erase_if(l, [](const std::weak_ptr<Listener>& w) { return w.expired(); });
  l.push_back(std::move(listener));
}

StreamWatch::StreamWatch(Kind kind, std::string id) : state_(std::make_shared<State>()) {
  state_->kind = kind;
  state_->id = std::move(id);
  std::lock_guard lk(streams_mu);
  streams().emplace(stream_key(kind, state_->id), state_);
}

StreamWatch::~StreamWatch() {
  std::lock_guard lk(streams_mu);
  auto [b, e] = streams().equal_range(stream_key(state_->kind, state_->id));
  for (auto it = b; it != e; ++it)
    if (it->second.lock() == state_) {
      streams().erase(it);
      break;
    }
}

bool StreamWatch::ended() const noexcept { return state_->ended.load(); }

}  // namespace cbt::sessions
