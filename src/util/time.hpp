#pragma once
// Time texts. Instants are int64 microseconds (or nanoseconds where named) since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cbt::timeutil {

// Call once at start-up, before other threads exist.
void init_zone();

// The process's zone, in which "today", schedule times and every local time text are read: TZ
// when it is set (without a leading ':'), else the zone /etc/localtime names, else "UTC" (as the
// C library falls back to).
std::string zone_name();
// The zone's offset from UTC at an instant (whole seconds since the epoch), in seconds east.
long utc_offset_at(std::int64_t unix_sec);
// An offset as "UTC+07:00", "UTC-03:30", "UTC+00:00".
std::string utc_offset_text(long seconds_east);

std::int64_t now_us();  // wall clock truncated to microseconds
std::int64_t now_ns();

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; offset 0 writes "Z".
std::string rfc3339_local_ns(std::int64_t unix_ns);
std::string rfc3339_utc_ns(std::int64_t unix_ns);
std::string rfc3339_local(std::int64_t unix_us);
// Whole seconds, local: 2024-03-07T09:05:03+07:00
std::string rfc3339_local_seconds(std::int64_t unix_us);

// Local "2024-03-07 09:05:03".
std::string local_datetime(std::int64_t unix_us);
// Local "2024-03-07".
std::string local_date(std::int64_t unix_us);
// Local "07 Mar 24 09:05 +0700" (day, English month, two-digit year, time, numeric zone).
std::string rfc822z_local(std::int64_t unix_us);
// Parses local "YYYY-MM-DD HH:MM:SS" (one-digit hour and a fraction allowed); nullopt when invalid.
std::optional<std::int64_t> parse_local_datetime(std::string_view text);

// PostgreSQL timestamptz text ("2024-03-07 09:05:03.12345+07", "+05:30", "Z") -> instant.
std::optional<std::int64_t> parse_pg_timestamp(std::string_view text);
// The form bound to the database: UTC with zone, "2024-03-07T02:05:03.123450Z".
std::string pg_utc(std::int64_t unix_us);

// Go-style duration text for the access log: 412ns, 850µs, 1.234567ms, 1.5s, 1m2.5s.
std::string duration_text(std::int64_t ns);

}  // namespace cbt::timeutil
