#pragma once
// The generations of sessions, kept so that a token check cannot bring an ended session back into
// the general cache. Participants and administrators use the same table, each account under its
// kind.
//
// Ending a session takes two steps: the row loses its token, then the cache entry of the token
// goes. A token check that missed the cache, read the row before the first step and writes the
// entry after the second would bring the ended session back for the cache's whole window. So
// every change that ends or changes an account's session moves his generation between its two
// steps (after the row is written, before the entry is dropped), and a cache write of a session
// stands only while the generation is still the one read before the row was read: the writer
// looks again after its write and takes the entry back when it moved. No database read is added,
// and nothing here waits.
//
// The generations live in process memory: a fixed table of atomic counters indexed by a hash of
// the kind and the account id, plus one counter for the whole table (a restore of the accounts).
// Two accounts may share a counter; that only makes a cache write give way now and then, after
// which the next check reads the row again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cache.hpp"
#include "domain/db.hpp"

namespace cbt::sessions {

// Whose id it is: the two tables' ids are apart by kind, whatever they hold.
// Role: the rights of a role (its permission map), watched by the sockets that needed a right.
enum class Kind : std::uint8_t { Peserta, User, Role };

// Read before the row is read (a token check) or written (a login).
std::uint64_t Generation(std::string_view id, Kind kind = Kind::Peserta);
// After the row lost or changed its token, or the account changed, before the old entry is dropped.
void Bump(std::string_view id, Kind kind = Kind::Peserta);
// After every account row of either kind was replaced, before the entries are dropped.
void BumpAll();

// Stores the session entry unless the account's generation is no longer `seen`, looking again
// once it is stored; an entry that lost the race is deleted again. True when it stands. Failures of
// the cache are thrown.
bool Remember(domain::CacheRepository& cache, const std::string& key, std::string value, std::string_view id,
              std::uint64_t seen, Kind kind = Kind::Peserta);

// The participant id a token names: the text before its first "|" (the whole token without one).
std::string_view PesertaIdOf(std::string_view token);

// ---------------------------------------------------------------- ending a session everywhere
//
// A session lives in four places: the token row, the cache entry of the token, the open
// websockets of the account and its AI chat streams. End reaches the last three. It cannot fail
// halfway: it touches no database, throws nothing and waits on no I/O (sockets are closed by
// posting to their own strands).
//
// The door: the repository calls that delete, clear or replace a token (the participants' and the
// administrators' repositories, and only they write those columns) take the transaction of the
// change and register the End of what their statement ended with EndAfterCommit, so it runs once
// that transaction has committed and never after a rollback. A caller that writes a token cannot
// leave the rest of the session behind.
//
// End moves the generation twice (kEndingMoves): once before the cache entries go (a check that
// read the row before the delete cannot keep what it caches after the drop) and once after (a
// socket whose upgrade was let in by the entry just dropped, and whose registration the hub has
// not handled yet, sees the move when it is registered and is closed instead).

inline constexpr std::uint64_t kEndingMoves = 2;

struct Ending {
  Kind kind = Kind::Peserta;
  // The account; "" ends every session of the kind (a restore of the accounts).
  std::string id;
  // Cache entries of the ended tokens (full keys).
  std::vector<std::string> cache_keys;
  // Every entry under this prefix goes too (an ending of every session of the kind).
  std::string cache_prefix;
  // An administrator's sign-out ends only the sockets opened with this token (its hash); empty:
  // every socket of the account.
  std::string token_hash;
  // A blocked participant's socket is told the reason ("co-bk") before it closes.
  std::optional<std::string> block_reason;
};

// After the commit of the change that ended the sessions.
void End(domain::CacheRepository* cache, const Ending& ending) noexcept;
// Registers End(cache, ending) on the transaction whose statement ended those sessions.
void EndAfterCommit(domain::Tx& tx, std::shared_ptr<domain::CacheRepository> cache, Ending ending);
// After a change that keeps the session but alters what its cache entry holds (a participant's
// name or photo): the generation moves and the entries go; no socket or stream closes. An empty
// id refreshes every session of the kind, and `cache_prefix` names its entries.
void Refresh(domain::CacheRepository* cache, Kind kind, std::string_view id,
             const std::vector<std::string>& cache_keys, std::string_view cache_prefix = {}) noexcept;
// After a role's permission map was written to the cache: the listeners close the sockets that
// needed a right the map no longer holds (moving the role's generation first, under Kind::Role, so
// that a socket of the role let in before and registered after is closed too).
void RightsChanged(const std::string& role, const std::string& permission_map) noexcept;

// What End reaches beyond the cache: the live hub registers one (the process's hub; tests' hubs
// too), which lives as long as it holds the returned handle. Listeners must not throw, block, or
// call End.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void SessionsEnded(const Ending& ending) noexcept = 0;
  virtual void RoleRightsChanged(const std::string& role, const std::string& permission_map) noexcept = 0;
};
void Listen(std::weak_ptr<Listener> listener);

// An open AI chat stream of an account. While it lives, End of the account marks it ended: the
// stream then sends nothing more and finishes (the provider's reply may still be read and stored).
class StreamWatch {
 public:
  StreamWatch(Kind kind, std::string id);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;
  bool ended() const noexcept;

  struct State;  // what the registry of open streams holds

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cbt::sessions
