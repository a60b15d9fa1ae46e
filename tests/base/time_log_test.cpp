#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt::timeutil;

struct ZoneEnv : ::testing::Environment {
  void SetUp() override {
    ::setenv("TZ", "Asia/Jakarta", 1);
    init_zone();
  }
};
const auto* kZone = ::testing::AddGlobalTestEnvironment(new ZoneEnv);

TEST(Time, LocalTextsRoundTrip) {
  auto t = parse_local_datetime("2024-03-07 09:05:03");
  ASSERT_TRUE(t);
  EXPECT_EQ(local_datetime(*t), "2024-03-07 09:05:03");
  EXPECT_EQ(rfc3339_local(*t), "2024-03-07T09:05:03+07:00");
  EXPECT_EQ(rfc3339_local(*t + 120000), "2024-03-07T09:05:03.12+07:00");
  EXPECT_EQ(rfc3339_utc_ns(*t * 1000 + 123456789), "2024-03-07T02:05:03.123456789Z");
  EXPECT_EQ(pg_utc(*t + 123450), "2024-03-07T02:05:03.123450Z");
  EXPECT_EQ(parse_pg_timestamp("2024-03-07 09:05:03.12345+07"), *t + 123450);
  EXPECT_EQ(parse_pg_timestamp("2024-03-07 08:35:03+06:30"), *t);
  EXPECT_EQ(*parse_local_datetime("2024-03-07 9:05:03"), *t);
  EXPECT_EQ(*parse_local_datetime("2024-03-07 09:05:03.25"), *t + 250000);
  for (const char* bad : {"2024-3-07 09:05:03", "2024-03-07 09:5:03", "2024-02-30 09:05:03", "2024-03-07 24:00:00",
                          "2024-03-07 09:05:60", "2024-03-07 09:05:03x", "", "2024-03-07"})
    EXPECT_FALSE(parse_local_datetime(bad)) << bad;
}

// The same texts as printf would write, at the edges of the digits and across zones.
TEST(Time, Rfc3339DigitsAndOffsets) {
  struct Case {
    const char* zone;
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", -1, "1969-12-31T23:59:59.999999999Z"},
      {"UTC", 1'000'000'010, "1970-01-01T00:00:01.00000001Z"},
      {"UTC", INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {"UTC", INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
      {"America/St_Johns", 0, "1969-12-31T20:30:00-03:30"},
      {"Asia/Kathmandu", 1'700'000'000'500'000'000, "2023-11-15T03:58:20.5+05:45"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(rfc3339_local_ns(c.ns), c.text) << c.zone << " " << c.ns;
  }
  ::setenv("TZ", "Asia/Jakarta", 1);
  ::tzset();
  init_zone();
  // Microsecond times past the nanosecond range (a stored date in the year 9999) and at the
  // lowest microsecond value: written from their seconds, never through a product that overflows.
  EXPECT_EQ(rfc3339_local(253402300799999999), "10000-01-01T06:59:59.999999+07:00");
  EXPECT_EQ(pg_utc(253402300799999999), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(rfc3339_local_seconds(253402300799999999), "10000-01-01T06:59:59+07:00");
  EXPECT_EQ(pg_utc(INT64_MIN).substr(pg_utc(INT64_MIN).size() - 8), ".224192Z");
}

TEST(Time, DurationTexts) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  for (auto c : {Case{412, "412ns"}, Case{850000, "850\xC2\xB5s"}, Case{1234567, "1.234567ms"},
                 Case{1500000000, "1.5s"}, Case{62500000000, "1m2.5s"}, Case{3723000000000, "1h2m3s"}, Case{0, "0s"},
                 Case{-1500000000, "-1.5s"}, Case{INT64_MIN, "-2562047h47m16.854775808s"}})
    EXPECT_EQ(duration_text(c.ns), c.text);
}

TEST(Logging, LineShapeAndTraceId) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  cbt::hai::SetOutputFd(fds[1]);
  cbt::Context ctx;
  cbt::hai::Info(ctx, "a");
  cbt::hai::Info(ctx, "a");
  ctx.set_request_id("req-1");
  cbt::hai::Error(ctx, "[ID:201222-1-117023]", "line\n\"two\"");
  cbt::hai::SetOutputFd(2);
  ::close(fds[1]);
  char buf[4096];
  auto n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::vector<std::string> lines;
  for (std::size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(out.substr(p, q - p));
  ASSERT_EQ(lines.size(), 3u);
  std::regex info(R"re(^\{"time":"[^"]+","level":"INFO","msg":"a","TraceID":"([0-9a-f-]{36})"\}$)re");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(lines[0], m1, info)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], m2, info)) << lines[1];
  EXPECT_NE(m1[1], m2[1]);
  EXPECT_EQ(m1[1].str()[14], '4');
  EXPECT_NE(lines[2].find(R"("level":"ERROR","msg":"line\n\"two\"","TraceID":"req-1","LocID":"[ID:201222-1-117023]"})"),
            std::string::npos)
      << lines[2];
}

// A child forked while the writer thread waits for lines (the usual state) logs through a writer of
// its own; the copied wait state of the parent's writer must not block it.
TEST(Logging, ForkedChildLogs) {
  cbt::Context ctx;
  cbt::hai::Info(ctx, "before the fork");
  cbt::hai::Flush(std::chrono::milliseconds(2000));  // the writer is now waiting
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a hang ends the child by signal, which the parent reports
    ::close(fds[0]);
    cbt::hai::SetOutputFd(fds[1]);
    for (int i = 0; i < 20; ++i) {  // each line wakes the writer again
      cbt::hai::Info(ctx, "from the child");
      ::usleep(1000);
    }
    std::_Exit(cbt::hai::Flush(std::chrono::milliseconds(5000)) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("\"msg\":\"from the child\""), std::string::npos) << out;
}

}  // namespace
