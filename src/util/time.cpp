/*
 * Converts between instants, held as 64-bit microseconds or nanoseconds since 1970 in UTC, and
 * their text forms. For output, a count is divided downwards into whole seconds and a rest,
 * split() expands the seconds in UTC or the process's zone, and a formatter writes the fields. For
 * input, parse_local_datetime leaves the zone to mktime, while parse_pg_timestamp does its own
 * calendar arithmetic from the offset in the text. The local forms depend on the process's zone
 * setting, which init_zone loads and which should be in place before they are used.
 */
#include "util/time.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace cbt::timeutil {
namespace {

struct Parts {
  std::tm tm{};
  // Seconds east of UTC, daylight saving included; negative to the west.
  long gmtoff = 0;
};

Parts split(std::int64_t sec, bool utc) {
  Parts p;
  std::time_t t = static_cast<std::time_t>(sec);
  if (utc) {
    gmtime_r(&t, &p.tm);
    p.gmtoff = 0;
  } else {
    localtime_r(&t, &p.tm);
    p.gmtoff = p.tm.tm_gmtoff;
  }
  return p;
}

// Rounds towards minus infinity where "/" rounds towards zero: -1 by 1,000,000 gives -1, so a
// moment just before 1970 falls into the second 23:59:59 and not into 00:00:00.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// a = q * unit + r with 0 <= r < unit (unit > 0), without forming q * unit: for the lowest
// instants that product lies below INT64_MIN.
struct Split {
  std::int64_t whole;
  std::int64_t rest;
};
// -1 with the unit 1,000,000 first gives q = 0 and r = -1, then becomes whole = -1 and rest =
// 999,999.
Split split_unit(std::int64_t a, std::int64_t unit) {
  std::int64_t q = a / unit;
  std::int64_t r = a % unit;
  if (r < 0) {
    r += unit;
    --q;
  }
  return {q, r};
}

// Writes v (0 <= v < 10^n) as exactly n digits.
void put_digits(std::string& out, long v, int n) {
  // Bounds n at 12.
  char d[12];
  // Filled from the right, so missing places become zeros: 7 with n = 2 gives "07".
  for (int i = n - 1; i >= 0; --i) {
    d[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(d, static_cast<std::size_t>(n));
}

// -19800 gives "-05:30". Seconds of an offset, as in old local mean times, are dropped.
void append_offset(std::string& out, long off) {
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  // The sign is already written; put_digits needs a value that is not negative.
  if (off < 0) off = -off;
  // Two places of put_digits would lose the hundreds digit.
  if (off / 3600 > 99) {  // beyond any real zone: as printf would write it
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off % 3600) / 60);
    out += buf;
    return;
  }
  put_digits(out, off / 3600, 2);
  out += ':';
  put_digits(out, (off % 3600) / 60, 2);
}

// Called for every time value of every answer: digits are written by hand rather than through
// printf (the years 0 to 9999; others as printf writes them).
// `frac` is the nanoseconds within the second `sec` (0 to 999,999,999).
std::string rfc3339(std::int64_t sec, std::int64_t frac, bool utc, bool fraction) {
  Parts p = split(sec, utc);
  std::string out;
  // The longest form with a four-digit year takes 35 bytes: 19 for date and time, 10 for the
  // fraction, 6 for the offset.
  out.reserve(36);
  const long year = static_cast<long>(p.tm.tm_year) + 1900;
  // put_digits can write neither a sign nor a fifth digit.
  if (year >= 0 && year <= 9999) {
    put_digits(out, year, 4);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04ld", year);
    out += buf;
  }
  out += '-';
  put_digits(out, p.tm.tm_mon + 1, 2);
  out += '-';
  put_digits(out, p.tm.tm_mday, 2);
  out += 'T';
  put_digits(out, p.tm.tm_hour, 2);
  out += ':';
  put_digits(out, p.tm.tm_min, 2);
  out += ':';
  put_digits(out, p.tm.tm_sec, 2);
  // 120,000,000 ns is written ".12", and a zero fraction leaves out the point as well. Since frac
  // is not 0 here, removing zeros stops at a digit before it reaches the point.
  if (fraction && frac != 0) {
    out += '.';
    put_digits(out, static_cast<long>(frac), 9);
    while (out.back() == '0') out.pop_back();
  }
  append_offset(out, p.gmtoff);
  return out;
}

// Reads exactly n digits at pos; signs and blanks are refused, and out is left alone on failure. A
// text that is too short gives false, so callers can test a field before they know the length.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// m must be 1 to 12, as it indexes the table. 1900 has 28 days in February, 2000 has 29.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

// days from civil, Howard Hinnant's algorithm
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year and shifts no month
  // after it.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146,097 days, and 719,468 days lie between 1 March of year 0 and 1 January
  // 1970. For that last date era = 4 and doe = 135,080, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// localtime_r, unlike localtime, need not read TZ by itself, so the zone is loaded explicitly.
void init_zone() { tzset(); }

// Takes the first source that gives a name: TZ, the target of /etc/localtime, /etc/timezone, then
// "UTC".
std::string zone_name() {
  // POSIX allows a colon before the zone name in TZ; it is no part of the name. An empty TZ counts
  // as unset here.
  if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  char link[PATH_MAX];
  const ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
  if (n > 0) {
    // readlink writes no closing NUL, so the length must come from n.
    std::string target(link, static_cast<std::size_t>(n));
    const std::size_t at = target.find("zoneinfo/");
    // "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris"; 9 is the length of "zoneinfo/".
    if (at != std::string::npos) return target.substr(at + 9);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (std::getline(in, line) && !line.empty()) return line;
  return "UTC";
}

// Needs the instant because one zone has different offsets in summer and winter.
long utc_offset_at(std::int64_t unix_sec) { return split(unix_sec, false).gmtoff; }

// 19800 gives "UTC+05:30"; zero is written out as "UTC+00:00", not as the "Z" of append_offset.
std::string utc_offset_text(long seconds_east) {
  std::string out = "UTC";
  out += seconds_east < 0 ? '-' : '+';
  long off = seconds_east < 0 ? -seconds_east : seconds_east;
  put_digits(out, off / 3600 % 100, 2);
  out += ':';
  put_digits(out, off % 3600 / 60, 2);
  return out;
}

// Wall-clock time, which can jump when the system clock is set; not a measure of elapsed time.
std::int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339_local_ns(std::int64_t ns) {
  auto s = split_unit(ns, 1000000000);
  return rfc3339(s.whole, s.rest, false, true);
}
std::string rfc3339_utc_ns(std::int64_t ns) {
  auto s = split_unit(ns, 1000000000);
  return rfc3339(s.whole, s.rest, true, true);
}
// From microseconds directly: a stored time past the year 2262 has no nanosecond count in 64 bits.
std::string rfc3339_local(std::int64_t us) {
  auto s = split_unit(us, 1000000);
  // rfc3339 takes its fraction in nanoseconds, hence the factor 1000.
  return rfc3339(s.whole, s.rest * 1000, false, true);
}
// The fraction is cut, not rounded: 1,999,999 µs shows second 1.
std::string rfc3339_local_seconds(std::int64_t us) { return rfc3339(split_unit(us, 1000000).whole, 0, false, false); }

std::string local_datetime(std::int64_t us) {
  Parts p = split(floor_div(us, 1000000), false);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

// Ten characters hold "YYYY-MM-DD", the date part of a four-digit year.
std::string local_date(std::int64_t us) { return local_datetime(us).substr(0, 10); }

std::string rfc822z_local(std::int64_t us) {
  // Our own month table: the process locale cannot change the names.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Parts p = split(floor_div(us, 1000000), false);
  // In whole minutes: -19800 s gives -330, printed as "-0530" from the sign and 330 / 60, 330 %
  // 60.
  long off = p.gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d %c%02ld%02ld", p.tm.tm_mday, kMonths[p.tm.tm_mon % 12],
                (p.tm.tm_year + 1900) % 100, p.tm.tm_hour, p.tm.tm_min, sign, off / 60, off % 60);
  return buf;
}

// Reads "YYYY-MM-DD h:mm:ss" in the process's zone, with a one- or two-digit hour and an optional
// fraction; anything before or after it makes the result nullopt.
std::optional<std::int64_t> parse_local_datetime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The order matters: each length test stands before the index it protects.
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, d) || s.size() < 11 || s[10] != ' ')
    return std::nullopt;
  std::size_t pos = 11;
  // Two digits are tried first; in "9:05:00" that fails on the colon and the one-digit form takes
  // over.
  if (digits(s, pos, 2, h) && s.size() > pos + 2 && s[pos + 2] == ':') {
    pos += 2;
  } else if (digits(s, pos, 1, h) && s.size() > pos + 1 && s[pos + 1] == ':') {
    pos += 1;
  } else {
    return std::nullopt;
  }
  ++pos;
  if (!digits(s, pos, 2, mi) || s.size() < pos + 3 || s[pos + 2] != ':') return std::nullopt;
  pos += 3;
  if (!digits(s, pos, 2, se)) return std::nullopt;
  pos += 2;
  std::int64_t frac_us = 0;
  if (pos < s.size()) {
    // A point must be followed by at least one digit.
    if (s[pos] != '.' || pos + 1 >= s.size()) return std::nullopt;
    ++pos;
    int n = 0;
    std::int64_t f = 0;
    while (pos < s.size()) {
      char c = s[pos];
      if (c < '0' || c > '9') return std::nullopt;
      // Digits past the sixth must still be digits but are dropped: ".1234567" gives 123,456 µs.
      if (n < 6) {
        f = f * 10 + (c - '0');
        ++n;
      }
      ++pos;
    }
    // Scales short fractions up to microseconds: ".5" gives 500,000.
    while (n < 6) {
      f *= 10;
      ++n;
    }
    frac_us = f;
  }
  // Checked here because mktime would accept 30 February and turn it into a day in March. The
  // month is tested before days_in_month uses it as an index.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Lets mktime find out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000000 + frac_us;
}

// Reads a date and time with a blank or "T" between them, an optional fraction and an optional
// offset. Without an offset the time is taken as UTC. Words such as "infinity" give nullopt.
std::optional<std::int64_t> parse_pg_timestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length of 19 is tested before any fixed position is indexed.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    while (n < 6) {
      frac *= 10;
      ++n;
    }
  }
  long off = 0;
  if (pos < s.size()) {
    char c = s[pos];
    if (c == 'Z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0, os = 0;
      // The offset may be "+05", "+05:30" or "+05:30:15"; each further part is read only after a
      // colon.
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, om)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == ':') {
          if (!digits(s, pos + 1, 2, os)) return std::nullopt;
          pos += 3;
        }
      }
      off = oh * 3600 + om * 60 + os;
      if (c == '-') off = -off;
    } else {
      return std::nullopt;
    }
  }
  // Whatever is left over, such as " BC", makes the text invalid.
  if (pos != s.size()) return std::nullopt;
  std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus its offset is UTC: "1970-01-01 01:00:00+01" gives 3600 - 3600 = 0. The
  // process's zone plays no part.
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - off;
  return secs * 1000000 + frac;
}

// The fraction always has six digits: -1 gives "1969-12-31T23:59:59.999999Z".
std::string pg_utc(std::int64_t us) {
  auto [sec, frac] = split_unit(us, 1000000);
  Parts p = split(sec, true);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

namespace {
// frac counts units of 10^-width. Padding comes before the zeros are cut, so whole 1 with frac 50
// and width 3 goes through "050" to "1.05".
std::string trim_frac(std::int64_t whole, std::int64_t frac, int width) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}
}  // namespace

// Picks the largest unit that leaves a whole part: 1500 gives "1.5µs", 2,000,000 gives "2ms". From
// one second on it counts in hours, minutes and seconds.
std::string duration_text(std::int64_t ns) {
  bool neg = ns < 0;
  // Negated in unsigned arithmetic: -INT64_MIN does not exist as an int64.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    // The two bytes are the micro sign U+00B5 in UTF-8.
    out = trim_frac(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = trim_frac(u / 1000000, u % 1000000, 6) + "ms";
  } else {
    std::uint64_t total_s = u / 1000000000;
    std::uint64_t frac = u % 1000000000;
    std::uint64_t h = total_s / 3600, m = (total_s % 3600) / 60, s = total_s % 60;
    if (h) out += std::to_string(h) + "h";
    // Minutes are written even when 0 once there are hours: 3600 s gives "1h0m0s".
    if (h || m) out += std::to_string(m) + "m";
    out += trim_frac(static_cast<std::int64_t>(s), static_cast<std::int64_t>(frac), 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace cbt::timeutil
