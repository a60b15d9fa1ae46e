#pragma once
// What every database benchmark starts with: its settings from the environment, the JSON logger
// kept quiet and a pool on the test database (CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "component/db.hpp"
#include "component/pool.hpp"
#include "config/config.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::bench {

inline std::string env(const char* k, const char* fallback = "") {
  const char* v = std::getenv(k);
  return v && *v ? v : fallback;
}
inline long env_int(const char* k, long fallback) {
  const char* v = std::getenv(k);
  return v && *v ? std::atol(v) : fallback;
}

// The transactions per second pgbench reports for the script file `script` with `clients`
// connections on `threads` threads, for `run` ("-T <seconds>" or "-t <transactions a client>");
// 0 when it did not run. pgbench must be on PATH.
inline double pgbench_tps(const config::DatabaseConf& dc, int clients, int threads, const std::string& run,
                          const std::string& script) {
  const std::string cmd = "PGPASSWORD='" + dc.Pass + "' pgbench -n -h '" + dc.Host + "' -p " + dc.Port + " -U '" +
                          dc.User + "' -c " + std::to_string(clients) + " -j " + std::to_string(threads) + " " + run +
                          " -f " + script + " '" + dc.Name + "' 2>&1";
  double tps = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p))
      if (std::sscanf(line, "tps = %lf", &tps) == 1) break;
    ::pclose(p);
  }
  return tps;
}

// The median wall time of `rounds` runs of fn, in milliseconds.
template <class Fn>
double median_ms(int rounds, Fn&& fn) {
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(rounds > 0 ? rounds : 1));
  for (int i = 0; i < std::max(rounds, 1); ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The pool, after the process-wide set-up; nullopt (with a usage line) when no database is named.
inline std::optional<component::Db> open_test_db(std::int64_t maxIdle, std::int64_t maxOpen) {
  timeutil::init_zone();
  if (env("CBT_TEST_DB_HOST").empty()) {
    std::fprintf(stderr, "set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME (eval \"$(scripts/lib/pg.sh start-test)\")\n");
    return std::nullopt;
  }
  hai::Install();
  // The services log every refused or failed step; a benchmark wants only its own lines.
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));
  config::DatabaseConf dc;
  dc.Host = env("CBT_TEST_DB_HOST");
  dc.Port = env("CBT_TEST_DB_PORT", "5432");
  dc.User = env("CBT_TEST_DB_USER");
  dc.Pass = env("CBT_TEST_DB_PASS");
  dc.Name = env("CBT_TEST_DB_NAME");
  component::PoolOptions po;
  po.conninfo = component::connection_string(dc);
  po.max_idle = maxIdle;
  po.max_open = maxOpen;
  return component::Db(component::Pool::open(po));
}

}  // namespace cbt::bench
