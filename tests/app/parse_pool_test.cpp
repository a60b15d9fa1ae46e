// The parse workers against the real server binary in worker mode, with the probe readers: every
// way a worker can end on a job is refused with its limit, the next job is read by a fresh worker,
// no child is left a zombie, named errors cross by name, and the pool sheds what it cannot take.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/parse/parse.hpp"

namespace cbt {
namespace {

using namespace std::chrono_literals;

// This process's children as (pid, state letter), read from /proc.
std::vector<std::pair<pid_t, char>> children() {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

bool no_zombie() {
  for (const auto& [pid, state] : children())
    if (state == 'Z') return false;
  return true;
}

parse::Settings probes(int workers = 1) {
  parse::Settings s;
  s.executable = CBT_SERVER_BIN;
  s.arguments = {std::string(parse::kWorkerFlag), std::string(parse::kProbesFlag)};
  s.workers = workers;
  s.memory_bytes = 512ULL << 20;
  s.cpu_per_job = 1s;
  s.frame_bytes = 1 << 20;
  return s;
}

struct PoolGuard {
  explicit PoolGuard(const parse::Settings& s) { parse::Start(s); }
  ~PoolGuard() { parse::Stop(); }
};

std::string pid_of_worker() { return parse::Run(Context::background().with_timeout(10s), "probe.pid", ""); }

TEST(ParsePool, EveryEndOfAWorkerIsRefusedWithItsLimitAndAFreshWorkerTakesTheNextJob) {
  PoolGuard pool(probes());
  struct Case {
    const char* kind;
    std::string input;
    parse::Limit limit;
    std::chrono::milliseconds deadline = 20s;
  };
  std::vector<Case> cases = {
      {"probe.abort", "", parse::Limit::Crashed},
      {"probe.segv", "", parse::Limit::Crashed},
      {"probe.spin", "", parse::Limit::Cpu},
      {"probe.sleep", "", parse::Limit::Deadline, 300ms},
      {"probe.big", std::to_string(2 << 20), parse::Limit::Size},
  };
#ifndef __SANITIZE_ADDRESS__  // no address-space limit under the address sanitizer
  cases.push_back({"probe.allocate", "", parse::Limit::Memory});
  cases.push_back({"probe.exhaust", "", parse::Limit::Memory});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string before = pid_of_worker();
    try {
      parse::Run(Context::background().with_timeout(c.deadline), c.kind, c.input);
      ADD_FAILURE() << "answered";
    } catch (const parse::WorkerLost& e) {
      EXPECT_EQ(e.limit(), c.limit) << parse::LimitName(e.limit()) << ": " << e.what();
    }
    const std::string after = pid_of_worker();
    EXPECT_NE(after, before) << "the same worker read on";
    EXPECT_EQ(parse::Run(Context::background(), "probe.echo", "still reading"), "still reading");
    EXPECT_TRUE(no_zombie());
    EXPECT_EQ(children().size(), 1u) << "one worker, replaced, never two";
  }
}

TEST(ParsePool, ErrorsCrossByNameAndTheWorkerReadsOn) {
  PoolGuard pool(probes());
  const std::string pid = pid_of_worker();
  const Context ctx = Context::background().with_timeout(10s);
  for (const domain::DomainError* named : {&domain::ErrDataNotFound, &parse::ErrUnreadableHtml}) {
    try {
      parse::Run(ctx, "probe.refuse", named->name());
      ADD_FAILURE() << "answered";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(*named)) << e.name();
      EXPECT_EQ(std::string(e.what()), std::string("refused by the probe: ") + named->name());
    }
  }
  try {
    parse::Run(ctx, "probe.fail", "a reader's own failure");
    ADD_FAILURE() << "answered";
  } catch (const domain::DomainError&) {
    ADD_FAILURE() << "a plain exception came back as a named error";
  } catch (const domain::Failure& e) {
    EXPECT_STREQ(e.what(), "a reader's own failure");
  }
  EXPECT_THROW(parse::Run(ctx, "probe.unknown", ""), domain::Failure);
  EXPECT_EQ(pid_of_worker(), pid) << "a refusal is an answer: the worker stays";

  // A job larger than a frame never reaches the worker.
  try {
    parse::Run(ctx, "probe.echo", std::string(2 << 20, 'x'));
    ADD_FAILURE() << "sent";
  } catch (const parse::WorkerLost& e) {
    EXPECT_EQ(e.limit(), parse::Limit::Size);
  }
  const std::string big(900 << 10, 'y');  // within the frame: across whole, both ways
  EXPECT_EQ(parse::Run(ctx, "probe.echo", big), big);
  EXPECT_EQ(pid_of_worker(), pid);
}

// The worker holds only its end of the socket pair and standard error of the server, and none
// of the server's environment beyond what the C library reads.
TEST(ParsePool, AWorkerInheritsNoDescriptorAndNoSecret) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int inherited = ::dup(listener);  // without close-on-exec: closed in the child all the same
  ::setenv("DB_PASS", "rahasia", 1);
  {
    PoolGuard pool(probes());
    const Context ctx = Context::background().with_timeout(10s);
    EXPECT_EQ(parse::Run(ctx, "probe.env", "DB_PASS"), "-");
    EXPECT_NE(parse::Run(ctx, "probe.env", "CBT_PARSE_MEMORY"), "-");
    const std::string pid = pid_of_worker();
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  }
  ::unsetenv("DB_PASS");
  ::close(inherited);
  ::close(listener);
}

// Requests blocked on the workers are bounded: beyond the callers the pool takes, a job is
// refused at once; a job waiting for a worker waits no longer than its deadline.
TEST(ParsePool, WaitsAreBoundedAndCountAgainstTheDeadline) {
  auto s = probes();
  s.callers = 2;
  PoolGuard pool(s);
  std::atomic<bool> refused{false};
  std::thread holder([&] {
    try {
      parse::Run(Context::background().with_timeout(60s), "probe.sleep", "");
    } catch (const domain::Failure&) {
      refused = true;
    }
  });
  while (parse::Callers() < 1) std::this_thread::yield();
  // the second waits for the only worker, and its wait ends at its own deadline
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_THROW(parse::Run(Context::background().with_timeout(1500ms), "probe.echo", "x"), domain::DeadlineExceeded);
    waited = true;
  });
  while (parse::Callers() < 2 && !waited) std::this_thread::yield();
  if (!waited) {
    EXPECT_THROW(parse::Run(Context::background().with_timeout(10s), "probe.echo", "x"), parse::Busy);
  }
  waiter.join();
  EXPECT_TRUE(waited);
  parse::Stop();  // kills the sleeping job's worker at once: the holder gets its refusal
  holder.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(no_zombie());
  EXPECT_TRUE(children().empty());
}

TEST(ParsePool, AWorkerIsReplacedAfterItsNumberOfJobs) {
  auto s = probes();
  s.jobs_per_worker = 2;
  PoolGuard pool(s);
  const std::string first = pid_of_worker();
  EXPECT_EQ(pid_of_worker(), first);
  const std::string third = pid_of_worker();
  EXPECT_NE(third, first);
  EXPECT_EQ(pid_of_worker(), third);
  EXPECT_TRUE(no_zombie());
}

// Without a pool the job is read in the calling process; after Stop, again.
TEST(ParsePool, WithoutAPoolJobsAreReadHere) {
  parse::Register("test.here", [](std::string_view in) { return std::to_string(::getpid()) + std::string(in); });
  EXPECT_FALSE(parse::Started());
  EXPECT_EQ(parse::Run(Context::background(), "test.here", "!"), std::to_string(::getpid()) + "!");
  {
    PoolGuard pool(probes(2));
    EXPECT_TRUE(parse::Started());
    EXPECT_EQ(children().size(), 2u);
  }
  EXPECT_FALSE(parse::Started());
  EXPECT_TRUE(children().empty()) << "every worker reaped at the stop";
  EXPECT_EQ(parse::Run(Context::background(), "test.here", "?"), std::to_string(::getpid()) + "?");
}

}  // namespace
}  // namespace cbt
