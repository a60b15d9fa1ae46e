/*
 * Hands out strictly increasing microsecond times, keeping the last one in an atomic so that
 * threads can share a clock.
 */
#include "collection/alpha/row_clock.hpp"

#include <algorithm>

#include "util/time.hpp"

namespace cbt::collection::alpha {

RowClock::RowClock() : source_([] { return timeutil::now_us(); }) {}
RowClock::RowClock(Source source) : source_(std::move(source)) {}

std::int64_t RowClock::Next() {
  const std::int64_t now = source_();
  std::int64_t last = last_.load(std::memory_order_relaxed);
  std::int64_t next;
  // A failed exchange reloads last and next is computed again; with last 1000 and now 1003 it is
  // 1010.
  do {
    next = std::max(now, last + kStepUs);
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

std::int64_t RowClock::NowNotBefore(std::int64_t notBefore) const { return std::max(source_(), notBefore); }

RowClock& ProcessRowClock() {
  static RowClock clock;
  return clock;
}

}  // namespace cbt::collection::alpha
