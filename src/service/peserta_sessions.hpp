#pragma once
// The generations of participant sessions, kept so that a token check cannot bring an ended
// session back into the general cache.
//
// Ending a session takes two steps: the row loses its digest, then the cache entry "x-peserta:" +
// digest goes. A token check that missed the cache, read the row before the first step and writes
// the entry after the second would bring the ended session back for the cache's whole window. So
// every change that ends or replaces a participant's session moves his generation between its two
// steps (after the row is written, before the entry is dropped), and a cache write of a session
// stands only while the generation is still the one read before the row was read: the writer
// looks again after its write and takes the entry back when it moved. No database read is added,
// and nothing here waits.
//
// The generations live in process memory: a fixed table of atomic counters indexed by a hash of
// the participant id, plus one counter for the whole table (a restore of the participants). Two
// participants may share a counter; that only makes a cache write give way now and then, after
// which the next check reads the row again.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/cache.hpp"

namespace cbt::service::sessions {

// Read before the row is read (a token check) or written (a login).
std::uint64_t Generation(std::string_view pesertaId);
// After the row lost or changed its digest, before the old entry is dropped.
void Bump(std::string_view pesertaId);
// After every participant row was replaced, before the entries are dropped.
void BumpAll();

// Stores the session entry unless the participant's generation is no longer `seen`, looking again
// once it is stored; an entry that lost the race is deleted again. True when it stands. Failures of
// the cache are thrown.
bool Remember(domain::CacheRepository& cache, const std::string& key, std::string value, std::string_view pesertaId,
              std::uint64_t seen);

// The participant id a token names: the text before its first "|" (the whole token without one).
std::string_view PesertaIdOf(std::string_view token);

}  // namespace cbt::service::sessions
