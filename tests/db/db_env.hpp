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

// A database of its own on the test cluster, with the schema (and, when asked, the seed rows),
// dropped at the end. `schema()` is the psql text that loads the schema again.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix, bool seeded = false) : name_(uniq(prefix)) {
    test::run_sql("CREATE DATABASE " + name_ + ";", "postgres");
    test::run_sql(schema(), name_);
    if (seeded) test::run_sql(std::string("\\i ") + CBT_SOURCE_DIR + "/db/seed.sql\n", name_);
  }
  ~ScratchDatabase() { test::try_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);", "postgres"); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  static std::string schema() { return std::string("\\i ") + CBT_SOURCE_DIR + "/db/schema.sql\n"; }
  const std::string& name() const { return name_; }
  std::string sql(const std::string& text) const { return test::run_sql(text, name_); }
  test::SqlResult try_sql(const std::string& text) const { return test::try_sql(text, name_); }
  // "t" or "f": whether an index (or any relation) of that name exists.
  std::string has(const std::string& relation) const {
    return sql("SELECT to_regclass('" + relation + "') IS NOT NULL");
  }

 private:
  std::string name_;
};

// A trigger that makes the database refuse the rows of one table that a condition names (a write
// the server cannot foresee), dropped with its function at the end. `event` is "INSERT" or
// "UPDATE"; `when` a condition on NEW.
class RefusingTrigger {
 public:
  RefusingTrigger(std::string table, const std::string& event, const std::string& when,
                  const std::string& message = "refused", std::string database = {})
      : name_(uniq("refuse")), table_(std::move(table)), database_(std::move(database)) {
    test::run_sql("CREATE FUNCTION " + name_ + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION '" +
                      message + "'; END $$; CREATE TRIGGER " + name_ + " BEFORE " + event + " ON " + table_ +
                      " FOR EACH ROW WHEN (" + when + ") EXECUTE FUNCTION " + name_ + "();",
                  database_);
  }
  ~RefusingTrigger() {
    test::try_sql("DROP TRIGGER IF EXISTS " + name_ + " ON " + table_ + "; DROP FUNCTION IF EXISTS " + name_ + "();",
                  database_);
  }
  RefusingTrigger(const RefusingTrigger&) = delete;
  RefusingTrigger& operator=(const RefusingTrigger&) = delete;

 private:
  std::string name_, table_, database_;
};

}  // namespace cbt::dbtest
