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
#include <string>
#include <string_view>

#include "domain/cache.hpp"

namespace cbt::service::sessions {

// Whose id it is: the two tables' ids are apart by kind, whatever they hold.
enum class Kind : std::uint8_t { Peserta, User };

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

}  // namespace cbt::service::sessions
