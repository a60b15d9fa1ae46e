// The process as operators see it: its fatal paths, exit codes and the env-file rule, run against
// the real binary and the private database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

using cbt::test::ServerProcess;
using namespace std::chrono_literals;

#define REQUIRE_DB() \
  if (!cbt::test::test_db_available()) GTEST_SKIP() << "no test database"

// How many threads of process `pid` run at each niceness (the 19th field of a task's stat).
std::map<int, int> threads_by_niceness(pid_t pid) {
  std::map<int, int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');  // the name may hold spaces
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    for (int i = 3; i < 19 && fields >> f; ++i) {
    }
    int nice = 0;
    if (fields >> nice) ++out[nice];
  }
  return out;
}

std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(Startup, MissingEnvFileEndsWithExitOneAfterTheWait) {
  ServerProcess srv;
  srv.set_args({"-env", srv.dir() + "/absent.env"});
  auto t0 = std::chrono::steady_clock::now();
  srv.start(5s, false);
  auto code = srv.wait_exit(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_NE(srv.stderr_text().find("error load configuration file:  open "), std::string::npos) << srv.stderr_text();
}

TEST(Startup, UnknownFlagIsAUsageError) {
  ServerProcess srv;
  srv.set_args({"-verbose"});
  srv.start(5s, false);
  auto code = srv.wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
  EXPECT_NE(srv.stderr_text().find("Lokasi file env"), std::string::npos);
}

TEST(Startup, WrongKeyLengthStopsStartWithoutShowingTheKey) {
  ServerProcess srv;
  srv.set("SECURITY_BACKUP_KEY", "short-secret");
  srv.start(5s, false);
  auto code = srv.wait_exit(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(srv.stderr_text().find("SECURITY_BACKUP_KEY"), std::string::npos);
  EXPECT_EQ(srv.stderr_text().find("short-secret"), std::string::npos);
}

TEST(Startup, UnreachableDatabaseEndsWithExitOne) {
  ServerProcess srv;
  srv.set("DB_PASS", "not the password");
  srv.start(5s, false);
  auto code = srv.wait_exit(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(srv.stderr_text().find("failed open connection to db:  "), std::string::npos) << srv.stderr_text();
}

TEST(Startup, MissingStorageFoldersEndWithExit55AfterTheBanner) {
  REQUIRE_DB();
  // A port of the test's own, bound and not listening: the banner names it, and nothing answers
  // on it whatever the server does.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ServerProcess srv;
  srv.set("SERVER_PORT", std::to_string(ntohs(a.sin_port)));
  ::rmdir((srv.storage_path() + "/qorv-templates").c_str());
  srv.start(5s, false);
  auto code = srv.wait_exit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 55);
  EXPECT_NE(srv.stdout_text().find("Version:  4.7.0"), std::string::npos) << srv.stdout_text();
  EXPECT_NE(srv.stdout_text().find("App running on port:  " + std::to_string(srv.port())), std::string::npos);
  auto line = last_line(srv.stderr_text());
  EXPECT_NE(line.find(R"("level":"ERROR","msg":"Kami mendeteksi STORAGE_PATH pada file .env tidak diset dengan benar, kami tidak melihat folder default qorv cbt")"),
            std::string::npos)
      << line;
  EXPECT_FALSE(cbt::testing::http_request(static_cast<unsigned short>(srv.port()), "GET", "/"));
  ::close(held);
}

TEST(Startup, PortInUseEndsWithExitOne) {
  REQUIRE_DB();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ServerProcess srv;
  srv.set("SERVER_PORT", std::to_string(ntohs(a.sin_port)));
  srv.start(5s, false);
  auto code = srv.wait_exit(30s);
  ::close(fd);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  auto line = last_line(srv.stderr_text());
  EXPECT_NE(line.find(R"("level":"INFO","msg":"error when run server:  )"), std::string::npos) << line;
}

TEST(Startup, ProcessEnvironmentWinsOverTheEnvFileEvenWhenEmpty) {
  REQUIRE_DB();
  for (auto [process_value, expected] : {std::pair{"30", "30"}, std::pair{"", "900"}}) {
    ServerProcess srv;
    srv.set("SERVER_ASSET_CACHE_TIME_SECOND", "60");
    srv.set_process_env("SERVER_ASSET_CACHE_TIME_SECOND", process_value);
    ASSERT_TRUE(srv.start()) << srv.stderr_text();
    auto res = cbt::testing::http_request(static_cast<unsigned short>(srv.port()), "GET", "/index.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(res->header("Cache-Control"));
    EXPECT_EQ(*res->header("Cache-Control"), std::string("public, max-age=") + expected);
  }
}

// The school's day is read in the process's zone: start-up names it, and warns when DB_TZ names a
// zone of other offsets (daylight saving time included), not when it names one of the same.
TEST(Startup, TheZoneIsNamedAndOneUnlikeDbTzIsWarnedOf) {
  REQUIRE_DB();
  struct Case {
    const char* tz;
    const char* db_tz;
    const char* named;
    bool warned;
  } cases[] = {
      {"Etc/UTC", "Asia/Jakarta", "time zone Etc/UTC (UTC+00:00)", true},
      {"Asia/Jakarta", "Asia/Jakarta", "time zone Asia/Jakarta (UTC+07:00)", false},
      {":Asia/Bangkok", "Asia/Jakarta", "time zone Asia/Bangkok (UTC+07:00)", false},
      {"Europe/Berlin", "Africa/Lagos", "time zone Europe/Berlin (UTC+0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ServerProcess srv;
    srv.set("DB_TZ", c.db_tz);
    srv.set_process_env("TZ", c.tz);
    ASSERT_TRUE(srv.start()) << srv.stderr_text();
    std::string err;
    for (int i = 0; i < 50 && err.find(c.named) == std::string::npos; ++i) {
      if (i) std::this_thread::sleep_for(100ms);  // log lines are written by a thread of their own
      err = srv.stderr_text();
    }
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(err.find(std::string(") is not DB_TZ ") + c.db_tz) != std::string::npos, c.warned) << err;
  }
}

// The parse workers' settings are checked before anything starts: a value outside its range ends
// start-up with a message that names the setting and its range; 0 or less keeps the default.
TEST(Startup, ParseSettingsOutOfRangeRefuseStartUp) {
  struct Case {
    const char* name;
    const char* value;
    const char* says;
  } cases[] = {
      {"PARSE_WORKERS", "100000", "PARSE_WORKERS must be between 1 and 64"},
      {"PARSE_WORKERS", "65", "PARSE_WORKERS must be between 1 and 64"},
      {"PARSE_WORKER_MEMORY_MB", "64", "PARSE_WORKER_MEMORY_MB must be between 256 and 65536"},
      {"PARSE_WORKER_MEMORY_MB", "1", "PARSE_WORKER_MEMORY_MB must be between 256 and 65536"},
      {"PARSE_WORKER_MEMORY_MB", "70000", "PARSE_WORKER_MEMORY_MB must be between 256 and 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ServerProcess srv;
    srv.set(c.name, c.value);
    srv.start(5s, false);
    auto code = srv.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(srv.stderr_text().find(c.says), std::string::npos) << srv.stderr_text();
    EXPECT_NE(srv.stderr_text().find(std::string("not ") + c.value), std::string::npos) << srv.stderr_text();
  }
}

TEST(Startup, ParseSettingsAtTheirBoundsOrZeroStart) {
  REQUIRE_DB();
  for (auto [workers, memory] : {std::pair{"0", "0"}, std::pair{"1", "256"}, std::pair{"-3", "65536"}}) {
    SCOPED_TRACE(std::string(workers) + " workers, " + memory + " MiB");
    ServerProcess srv;
    srv.set("PARSE_WORKERS", workers);
    srv.set("PARSE_WORKER_MEMORY_MB", memory);
    ASSERT_TRUE(srv.start()) << srv.stderr_text();
    auto res = cbt::testing::http_request(static_cast<unsigned short>(srv.port()), "GET", "/index.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

// The request workers run at the process's own priority, as its unit gives it, unless told to
// yield (SERVER_WORKER_NICE, at most 14: the parse workers and the account imports' hashing run
// at 15, below them); a value out of range ends start-up by name.
TEST(Startup, RequestWorkersRunAtTheProcessPriorityUnlessTold) {
  REQUIRE_DB();
  for (const char* bad : {"15", "-1"}) {
    SCOPED_TRACE(bad);
    ServerProcess srv;
    srv.set("SERVER_WORKER_NICE", bad);
    srv.start(5s, false);
    auto code = srv.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(srv.stderr_text().find("SERVER_WORKER_NICE must be between 0 and 14"), std::string::npos)
        << srv.stderr_text();
    EXPECT_NE(srv.stderr_text().find(std::string("not ") + bad), std::string::npos) << srv.stderr_text();
  }
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  ASSERT_LT(own, 14) << "the tests run at a niceness the setting cannot be told apart from";
  for (const char* nice : {"", "14"}) {
    SCOPED_TRACE(std::string("SERVER_WORKER_NICE=") + nice);
    ServerProcess srv;
    srv.set("SERVER_WORKER_THREADS", "3");
    if (*nice) srv.set("SERVER_WORKER_NICE", nice);
    ASSERT_TRUE(srv.start()) << srv.stderr_text();
    // The request workers at the process's own niceness or at 14; the account imports' hashing
    // threads at 15, below them; every other thread at the process's own. Each thread sets its
    // niceness as it starts: looked at until the workers and the hashing threads have.
    const int workers_at = *nice ? 14 : own;
    auto at = [](const std::map<int, int>& m, int n) { return m.count(n) ? m.at(n) : 0; };
    auto seen = threads_by_niceness(srv.pid());
    for (int i = 0; i < 50 && (at(seen, workers_at) < 3 || at(seen, 15) == 0); ++i) {
      std::this_thread::sleep_for(100ms);
      seen = threads_by_niceness(srv.pid());
    }
    if (*nice)
      EXPECT_EQ(at(seen, 14), 3);
    else
      EXPECT_GE(at(seen, own), 3);
    EXPECT_GT(at(seen, 15), 0);
    for (const auto& [niceness, n] : seen)
      EXPECT_TRUE(niceness == own || niceness == workers_at || niceness == 15) << n << " threads at " << niceness;
  }
}

}  // namespace
