#pragma once
// Shared pieces of the database tests: the test database's configuration, unique object names
// (the test binaries run in parallel against one database) and a capture of the log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "component/pool.hpp"
#include "config/config.hpp"
#include "support/server_process.hpp"
#include "util/hai/hai.hpp"

namespace cbt::dbtest {

#define CBT_REQUIRE_DB()                                                      \
  do {                                                                        \
    if (!::cbt::test::test_db_available()) GTEST_SKIP() << "no test database"; \
  } while (0)

inline config::DatabaseConf db_conf() {
  auto t = test::test_db();
  config::DatabaseConf c;
  c.Host = t.host;
  c.Port = t.port;
  c.User = t.user;
  c.Pass = t.pass;
  c.Name = t.name;
  return c;
}

inline component::PoolOptions pool_opts(std::int64_t max_idle, std::int64_t max_open,
                                        const config::DatabaseConf& c = db_conf()) {
  component::PoolOptions o;
  o.conninfo = component::connection_string(c);
  o.max_idle = max_idle;
  o.max_open = max_open;
  return o;
}

// A name unique to this process and call: "t_<pid>_<n>".
inline std::string uniq(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// Log lines go to a temporary file while the capture lives.
class LogCapture {
 public:
  LogCapture() {
    f_ = std::tmpfile();
    hai::SetOutputFd(fileno(f_));
  }
  ~LogCapture() {
    hai::SetOutputFd(2);
    std::fclose(f_);
  }
  std::string text() const {
    hai::Flush();
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace cbt::dbtest
