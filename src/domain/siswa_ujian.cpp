#include "domain/siswa_ujian.hpp"

#include <ctime>

namespace cbt::domain {
namespace {

// The instant of local midnight `days` after the local day of t.
std::int64_t local_midnight(std::time_t t, int days) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // let the zone decide (a day may be 23 or 25 hours long)
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000LL;
}

}  // namespace

LocalDay LocalDayOf(std::int64_t unix_us) {
  std::int64_t secs = unix_us / 1000000LL;
  if (unix_us < 0 && unix_us % 1000000LL != 0) --secs;  // floor for instants before the epoch
  const auto t = static_cast<std::time_t>(secs);
  return LocalDay{local_midnight(t, 0), local_midnight(t, 1)};
}

}  // namespace cbt::domain
