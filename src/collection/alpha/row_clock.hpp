#pragma once
// Creation times for rows written together. The rows of a question are read back in created_at
// order, so each time must be strictly later than the one before it at the database's microsecond
// resolution. Instead of sleeping between rows, the clock hands out max(now, last + 10 µs).
#include <atomic>
#include <cstdint>
#include <functional>

namespace cbt::collection::alpha {

class RowClock {
 public:
  using Source = std::function<std::int64_t()>;  // microseconds since the epoch
  static constexpr std::int64_t kStepUs = 10;

  RowClock();
  explicit RowClock(Source source);

  // At least kStepUs after every earlier result of this clock, and never before the source.
  std::int64_t Next();
  // The source's reading, but never before `notBefore` (an updated_at beside its created_at).
  std::int64_t NowNotBefore(std::int64_t notBefore) const;

 private:
  Source source_;
  std::atomic<std::int64_t> last_{0};
};

// The clock shared by every writer of the process.
RowClock& ProcessRowClock();

}  // namespace cbt::collection::alpha
