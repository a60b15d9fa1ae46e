// The parse workers against the real server binary in worker mode, with the probe readers: every
// way a worker can end on a job is refused with its limit, the next job is read by a fresh worker,
// no child is left a zombie, named errors cross by name, and the pool sheds what it cannot take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <iterator>
#include <sstream>
#include <thread>

#include "api/handler.hpp"
#include "util/blocking.hpp"
#include "reader/pool/parse.hpp"
#include "util/password_hasher.hpp"
#include "util/worker_pool.hpp"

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

// No worker is left a zombie: the reaper reaps a worker that ended as soon as it sees it, on its
// own thread, so one that ended a moment ago may still wait for it; one still there after five
// seconds was never reaped.
bool no_zombie() {
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    bool zombie = false;
    for (const auto& [pid, state] : children())
      if (state == 'Z') zombie = true;
    if (!zombie) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
}

reader::pool::Settings probes(int workers = 1) {
  reader::pool::Settings s;
  s.executable = CBT_SERVER_BIN;
  s.arguments = {std::string(reader::pool::kWorkerFlag), std::string(reader::pool::kProbesFlag)};
  s.workers = workers;
  s.memory_bytes = 512ULL << 20;
  s.cpu_per_job = 1s;
  s.frame_bytes = 1 << 20;
  // At the workers' own niceness a probe that spins to its CPU limit could meet the deadline
  // first on a machine the other tests saturate; the niceness is a test of its own.
  s.nice = 0;
  return s;
}

struct PoolGuard {
  explicit PoolGuard(const reader::pool::Settings& s) { reader::pool::Start(s); }
  ~PoolGuard() { reader::pool::Stop(); }
};

// A FIFO that a probe.hold job reads to its end: its worker is held until let_go(). The job is
// handed the FIFO as its file (reader::pool::RunWithFile), as a confined worker opens none by name.
class Held {
 public:
  Held() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() / ("cbt-hold-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  }
  ~Held() {
    // After a failed expectation the job may never have reached its worker: no wait for a reader.
    if (!gone_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Opens the writing end (waiting for the worker's read end) and closes it: the job answers.
  void let_go() {
    if (gone_) return;
    gone_ = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  bool gone_ = false;
};

void wait_for_callers(int n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (reader::pool::Callers() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(reader::pool::Callers(), n);
}

std::string pid_of_worker() { return reader::pool::Run(Context::background().with_timeout(10s), "probe.pid", ""); }

Context from(const std::string& sender, std::chrono::milliseconds timeout = 20s) {
  Context ctx = Context::background().with_timeout(timeout);
  ctx.set_sender(sender);
  return ctx;
}

std::string pid_for(const std::string& sender, reader::pool::JobClass cls = reader::pool::JobClass::Single) {
  return reader::pool::Run(from(sender), "probe.pid", "", 1s, cls);
}

// Until the reaper has the pool's fresh workers started again (each job it is not told to wait
// for leaves it a note).
void wait_for_fresh(int n) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (reader::pool::PoolCounts().fresh < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(reader::pool::PoolCounts().fresh, n);
}

TEST(ParsePool, EveryEndOfAWorkerIsRefusedWithItsLimitAndAFreshWorkerTakesTheNextJob) {
  PoolGuard pool(probes());
  struct Case {
    const char* kind;
    std::string input;
    reader::pool::Limit limit;
    std::chrono::milliseconds deadline = 20s;
  };
  std::vector<Case> cases = {
      {"probe.abort", "", reader::pool::Limit::Crashed},
      {"probe.segv", "", reader::pool::Limit::Crashed},
      {"probe.spin", "", reader::pool::Limit::Cpu},
      {"probe.sleep", "", reader::pool::Limit::Deadline, 300ms},
      {"probe.big", std::to_string(2 << 20), reader::pool::Limit::Size},
  };
#ifndef __SANITIZE_ADDRESS__  // no address-space limit under the address sanitizer
  cases.push_back({"probe.allocate", "", reader::pool::Limit::Memory});
  cases.push_back({"probe.exhaust", "", reader::pool::Limit::Memory});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string before = pid_of_worker();
    try {
      reader::pool::Run(Context::background().with_timeout(c.deadline), c.kind, c.input);
      ADD_FAILURE() << "answered";
    } catch (const reader::pool::WorkerLost& e) {
      EXPECT_EQ(e.limit(), c.limit) << reader::pool::LimitName(e.limit()) << ": " << e.what();
    }
    const std::string after = pid_of_worker();
    EXPECT_NE(after, before) << "the same worker read on";
    EXPECT_EQ(reader::pool::Run(Context::background(), "probe.echo", "still reading"), "still reading");
    EXPECT_TRUE(no_zombie());
    EXPECT_LE(children().size(), 4u) << "one place: at most its worker, a fresh one and two kept warm";
  }
}

// The server bounds an answer by what its kind can make of its input (here a kind registered in
// the server with a bound of 64 KiB a byte of input, beyond a refusal's few words): an answer
// announced past it ends the worker before a byte of it is kept.
TEST(ParsePool, AnAnswerPastItsKindsBoundEndsTheWorker) {
  reader::pool::Register("probe.big", [](std::string_view) { return std::string(); },
                  [](const reader::pool::JobInput& j) { return (64u << 10) * j.bytes(); });
  {
    PoolGuard pool(probes());
    const Context ctx = Context::background().with_timeout(10s);
    const std::string pid = pid_of_worker();
    EXPECT_EQ(reader::pool::Run(ctx, "probe.big", "65536").size(), 65536u);  // five bytes of input: 320 KiB
    EXPECT_EQ(pid_of_worker(), pid);
    try {
      reader::pool::Run(ctx, "probe.big", "999999");  // 6 bytes: 384 KiB, and it answers 977 KiB
      ADD_FAILURE() << "answered";
    } catch (const reader::pool::WorkerLost& e) {
      EXPECT_EQ(e.limit(), reader::pool::Limit::Size);
    }
    EXPECT_NE(pid_of_worker(), pid) << "the worker that announced it read on";
  }
  reader::pool::Register("probe.big", [](std::string_view) { return std::string(); });
}

TEST(ParsePool, ErrorsCrossByNameAndTheWorkerReadsOn) {
  PoolGuard pool(probes());
  const std::string pid = pid_of_worker();
  const Context ctx = Context::background().with_timeout(10s);
  for (const domain::DomainError* named : {&domain::ErrDataNotFound, &reader::pool::ErrUnreadableHtml}) {
    try {
      reader::pool::Run(ctx, "probe.refuse", named->name());
      ADD_FAILURE() << "answered";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(*named)) << e.name();
      EXPECT_EQ(std::string(e.what()), std::string("refused by the probe: ") + named->name());
    }
  }
  try {
    reader::pool::Run(ctx, "probe.fail", "a reader's own failure");
    ADD_FAILURE() << "answered";
  } catch (const domain::DomainError&) {
    ADD_FAILURE() << "a plain exception came back as a named error";
  } catch (const domain::Failure& e) {
    EXPECT_STREQ(e.what(), "a reader's own failure");
  }
  EXPECT_THROW(reader::pool::Run(ctx, "probe.unknown", ""), domain::Failure);
  // A name no error of the server's has is no refusal; a text of markup is not shown as it came.
  struct Told {
    const char* kind;
    std::string input;
    std::string what;
  };
  for (const Told& t : {Told{"probe.refuse", "ErrMadeUpByTheWorker", "parse: the worker refused with a name the server does not know"},
                        Told{"probe.refuse", "<img src=x onerror=alert(1)>", "parse: the worker refused with a name the server does not know"},
                        Told{"probe.fail", "<img src=x onerror=alert(1)>", "parse: the reader failed"}}) {
    try {
      reader::pool::Run(ctx, t.kind, t.input);
      ADD_FAILURE() << "answered";
    } catch (const domain::DomainError& e) {
      ADD_FAILURE() << "came back named " << e.name();
    } catch (const domain::Failure& e) {
      EXPECT_EQ(e.what(), t.what);
    }
  }
  EXPECT_EQ(pid_of_worker(), pid) << "a refusal is an answer: the worker stays";

  // A job larger than a frame never reaches the worker.
  try {
    reader::pool::Run(ctx, "probe.echo", std::string(2 << 20, 'x'));
    ADD_FAILURE() << "sent";
  } catch (const reader::pool::WorkerLost& e) {
    EXPECT_EQ(e.limit(), reader::pool::Limit::Size);
  }
  const std::string big(900 << 10, 'y');  // within the frame: across whole, both ways
  EXPECT_EQ(reader::pool::Run(ctx, "probe.echo", big), big);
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
  auto s = probes();
  s.nice = reader::pool::Settings().nice;
  {
    PoolGuard pool(s);
    const Context ctx = Context::background().with_timeout(10s);
    EXPECT_EQ(reader::pool::Run(ctx, "probe.env", "DB_PASS"), "-");
    EXPECT_NE(reader::pool::Run(ctx, "probe.env", "CBT_PARSE_MEMORY"), "-");
    const std::string pid = pid_of_worker();
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    // It reads at the workers' niceness, below the request threads'.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GT(f.size(), 17u);
    EXPECT_EQ(f[16], std::to_string(reader::pool::Settings().nice)) << "niceness";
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
      reader::pool::Run(Context::background().with_timeout(60s), "probe.sleep", "");
    } catch (const domain::Failure&) {
      refused = true;
    }
  });
  while (reader::pool::Callers() < 1) std::this_thread::yield();
  // the second waits for the only worker, and its wait ends at its own deadline
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_THROW(reader::pool::Run(Context::background().with_timeout(1500ms), "probe.echo", "x"), domain::DeadlineExceeded);
    waited = true;
  });
  while (reader::pool::Callers() < 2 && !waited) std::this_thread::yield();
  if (!waited) {
    EXPECT_THROW(reader::pool::Run(Context::background().with_timeout(10s), "probe.echo", "x"), reader::pool::Busy);
  }
  waiter.join();
  EXPECT_TRUE(waited);
  reader::pool::Stop();  // kills the sleeping job's worker at once: the holder gets its refusal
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
  reader::pool::Register("test.here", [](std::string_view in) { return std::to_string(::getpid()) + std::string(in); });
  EXPECT_FALSE(reader::pool::Started());
  EXPECT_EQ(reader::pool::Run(Context::background(), "test.here", "!"), std::to_string(::getpid()) + "!");
  {
    PoolGuard pool(probes(2));
    EXPECT_TRUE(reader::pool::Started());
    EXPECT_EQ(children().size(), 2u);
  }
  EXPECT_FALSE(reader::pool::Started());
  EXPECT_TRUE(children().empty()) << "every worker reaped at the stop";
  EXPECT_EQ(reader::pool::Run(Context::background(), "test.here", "?"), std::to_string(::getpid()) + "?");
}

// One worker, held: Bulk jobs queue first, a Single job queues after them and is still served
// first; the Bulk ones keep their order of arrival.
TEST(ParsePool, ASingleJobOvertakesQueuedBulkJobs) {
  PoolGuard pool(probes());
  Held held;
  std::thread holder([&] { reader::pool::RunWithFile(Context::background().with_timeout(60s), "probe.hold", "", held.path()); });
  wait_for_callers(1);
  std::vector<std::future<std::string>> answers;
  const std::pair<const char*, reader::pool::JobClass> order[] = {
      {"bulk-1", reader::pool::JobClass::Bulk}, {"bulk-2", reader::pool::JobClass::Bulk}, {"single", reader::pool::JobClass::Single}};
  int inside = 1;
  for (const auto& [name, cls] : order) {
    answers.push_back(std::async(std::launch::async, [name = std::string(name), cls = cls] {
      return reader::pool::Run(Context::background().with_timeout(60s), "probe.count", name, 1s, cls);
    }));
    wait_for_callers(++inside);
  }
  held.let_go();
  holder.join();
  EXPECT_EQ(answers[2].get(), "1:single");
  EXPECT_EQ(answers[0].get(), "2:bulk-1");
  EXPECT_EQ(answers[1].get(), "3:bulk-2");
}

// Pictures have a share of the workers (here one of three): a second picture waits while a worker
// is free for the others, past the pictures' room a picture is refused with its message, and a
// picture's wait ends at its deadline.
TEST(ParsePool, PicturesNeverExceedTheirShareAndTheirRoomRefusesWithAMessage) {
  auto s = probes(3);
  s.picture_workers = 1;
  s.picture_callers = 2;
  PoolGuard pool(s);
  Held held;
  std::thread first([&] {
    reader::pool::RunWithFile(Context::background().with_timeout(60s), "probe.hold", "", held.path(), 1s,
                       reader::pool::JobClass::Picture);
  });
  wait_for_callers(1);
  auto second = std::async(std::launch::async, [] {
    return reader::pool::Run(Context::background().with_timeout(60s), "probe.echo", "second picture", 1s,
                      reader::pool::JobClass::Picture);
  });
  wait_for_callers(2);
  EXPECT_TRUE(reader::pool::PicturesWaitingRoomFull()) << "an upload's guard would let a third picture in";
  // the other worker still reads texts and documents
  for (auto cls : {reader::pool::JobClass::Single, reader::pool::JobClass::Bulk})
    EXPECT_EQ(reader::pool::Run(Context::background().with_timeout(10s), "probe.echo", "text", 1s, cls), "text");
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "two pictures read at once";
  try {
    reader::pool::Run(Context::background().with_timeout(10s), "probe.echo", "third", 1s, reader::pool::JobClass::Picture);
    ADD_FAILURE() << "a third picture was let in";
  } catch (const reader::pool::Busy& e) {
    EXPECT_TRUE(e.with_message());
    EXPECT_NE(std::string(e.what()).find("picture"), std::string::npos) << e.what();
  }
  held.let_go();
  first.join();
  EXPECT_EQ(second.get(), "second picture");
  EXPECT_FALSE(reader::pool::PicturesWaitingRoomFull());

  // Held again: a waiting picture's wait is its deadline, and leaves the room. (Its deadline is
  // past what the pool expects of the held one: a shorter one is refused at once, see below.)
  Held again;
  std::thread third([&] {
    reader::pool::RunWithFile(Context::background().with_timeout(60s), "probe.hold", "", again.path(), 1s,
                       reader::pool::JobClass::Picture);
  });
  wait_for_callers(1);
  EXPECT_THROW(reader::pool::Run(Context::background().with_timeout(5s), "probe.echo", "late", 1s, reader::pool::JobClass::Picture),
               domain::DeadlineExceeded);
  EXPECT_EQ(reader::pool::Callers(), 1);
  again.let_go();
  third.join();
}

// A worker that read one sender's bytes never reads another's: every job, whatever its class,
// is read by a worker no other sender's job was read by (no sender is a sender of its own), and a
// sender's next job may take its own worker again.
TEST(ParsePool, DifferentSendersNeverShareAWorker) {
  PoolGuard pool(probes(2));
  const std::vector<std::string> senders = {"user:1", "user:2", "peserta:1", "", "peserta:2"};
  std::map<std::string, std::string> owner;  // pid -> the sender whose job it read
  std::size_t reused = 0;
  for (int round = 0; round < 3; ++round)
    for (const auto& sender : senders)
      for (auto cls : {reader::pool::JobClass::Single, reader::pool::JobClass::Bulk, reader::pool::JobClass::Picture}) {
        const std::string pid = pid_for(sender, cls);
        auto [it, first] = owner.emplace(pid, sender);
        EXPECT_EQ(it->second, sender) << "worker " << pid << " read the jobs of two senders";
        reused += !first;
      }
  EXPECT_GT(reused, 0u) << "a sender's own idle worker was never taken again";
  const auto c = reader::pool::PoolCounts();
  EXPECT_LE(c.processes, 8) << "two places, two fresh workers and four kept warm at most";
  EXPECT_EQ(c.spawned_for_job, 0u);
  EXPECT_TRUE(no_zombie());
}

// A new sender's job finds a worker already started: the reaper starts the fresh ones ahead,
// after every job, and no job waits for a start.
TEST(ParsePool, AFreshWorkerIsStartedAheadForTheNextSender) {
  PoolGuard pool(probes(1));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    wait_for_fresh(1);
    std::set<std::string> running;
    for (const auto& [pid, state] : children()) running.insert(std::to_string(pid));
    const std::string pid = pid_for("user:" + std::to_string(i));
    EXPECT_TRUE(running.count(pid)) << "its worker was started for it";
  }
  const auto c = reader::pool::PoolCounts();
  EXPECT_EQ(c.spawned_for_job, 0u);
  EXPECT_GE(c.spawned, 4u);
  EXPECT_LE(c.processes, 4) << "one place, one fresh worker and two kept warm at most";
}

// A place is kept for single texts: with every other place held by documents and bulk batches
// (and more of them waiting), an editor's save is read at once, on a worker of its own.
TEST(ParsePool, ASingleJobIsReadWhileBulkJobsHoldEveryOtherWorker) {
  for (int workers : {2, 3}) {
    SCOPED_TRACE(workers);
    PoolGuard pool(probes(workers));
    std::vector<std::unique_ptr<Held>> held;
    std::vector<std::thread> holders;
    for (int i = 0; i < workers - 1; ++i) {
      held.push_back(std::make_unique<Held>());
      holders.emplace_back([&, i, path = held.back()->path()] {
        reader::pool::RunWithFile(from("user:" + std::to_string(i), 60s), "probe.hold", "", path, 1s, reader::pool::JobClass::Bulk);
      });
      wait_for_callers(i + 1);
    }
    auto queued = std::async(std::launch::async, [] {
      return reader::pool::Run(from("user:bulk", 60s), "probe.echo", "bulk", 1s, reader::pool::JobClass::Bulk);
    });
    auto picture = std::async(std::launch::async, [] {
      return reader::pool::Run(from("peserta:1", 60s), "probe.echo", "photo", 1s, reader::pool::JobClass::Picture);
    });
    wait_for_callers(workers + 1);
    EXPECT_EQ(reader::pool::Run(from("user:editor", 5s), "probe.echo", "save", 1s, reader::pool::JobClass::Single), "save");
    EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout) << "a bulk job took the single texts' place";
    EXPECT_EQ(picture.wait_for(0s), std::future_status::timeout) << "a picture took the single texts' place";
    for (auto& h : held) h->let_go();
    for (auto& t : holders) t.join();
    EXPECT_EQ(queued.get(), "bulk");
    EXPECT_EQ(picture.get(), "photo");
  }
}

// One sender's pictures are read one at a time: its second waits behind its first while another
// sender's picture is read beside it.
TEST(ParsePool, OneSendersPicturesTakeOnePlaceAtATime) {
  auto s = probes(3);
  s.picture_workers = 2;
  PoolGuard pool(s);
  Held held;
  std::thread first([&] { reader::pool::RunWithFile(from("peserta:1", 60s), "probe.hold", "", held.path(), 1s, reader::pool::JobClass::Picture); });
  wait_for_callers(1);
  auto second = std::async(std::launch::async, [] {
    return reader::pool::Run(from("peserta:1", 60s), "probe.echo", "second", 1s, reader::pool::JobClass::Picture);
  });
  wait_for_callers(2);
  EXPECT_EQ(reader::pool::Run(from("peserta:2"), "probe.echo", "other", 1s, reader::pool::JobClass::Picture), "other");
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "one sender's pictures read side by side";
  EXPECT_EQ(reader::pool::PoolCounts().reading, 1);
  held.let_go();
  first.join();
  EXPECT_EQ(second.get(), "second");
}

// A room's pictures wait their turn within their deadlines instead of being refused: only a
// picture whose deadline the pictures ahead of it would pass is refused at once, and the hint an
// upload's head asks says the same.
TEST(ParsePool, PicturesWaitTheirTurnAndAreRefusedOnlyWhenTheWaitCannotEndInTime) {
  auto s = probes(2);
  s.picture_deadline = 15s;
  PoolGuard pool(s);  // one picture place; a picture is expected to take 2 s until one is read
  Held held;
  std::thread first([&] { reader::pool::RunWithFile(from("peserta:0", 60s), "probe.hold", "", held.path(), 1s, reader::pool::JobClass::Picture); });
  wait_for_callers(1);
  std::vector<std::future<std::string>> room;
  for (int i = 1; i <= 4; ++i) {
    room.push_back(std::async(std::launch::async, [i] {
      return reader::pool::Run(from("peserta:" + std::to_string(i), 60s), "probe.echo", std::to_string(i), 1s,
                        reader::pool::JobClass::Picture);
    }));
    wait_for_callers(i + 1);
  }
  EXPECT_FALSE(reader::pool::PicturesWaitingRoomFull()) << "five pictures ahead fit in the route's deadline";
  // Five ahead of it on one place: more than 5 s.
  EXPECT_THROW(reader::pool::Run(from("peserta:9", 5s), "probe.echo", "late", 1s, reader::pool::JobClass::Picture), reader::pool::Busy);
  for (int i = 5; i <= 8; ++i) {
    room.push_back(std::async(std::launch::async, [i] {
      return reader::pool::Run(from("peserta:" + std::to_string(i), 60s), "probe.echo", std::to_string(i), 1s,
                        reader::pool::JobClass::Picture);
    }));
    wait_for_callers(i + 1);
  }
  EXPECT_TRUE(reader::pool::PicturesWaitingRoomFull()) << "nine pictures ahead pass the route's deadline";
  held.let_go();
  first.join();
  for (std::size_t i = 0; i < room.size(); ++i) EXPECT_EQ(room[i].get(), std::to_string(i + 1));
  EXPECT_FALSE(reader::pool::PicturesWaitingRoomFull());
}

// Threads of a request pool waiting on held workers are counted blocked: the pool keeps its
// threads serving other tasks however many wait, and its spare threads park once they are back.
TEST(ParsePool, RequestsWaitingOnWorkersLeaveTheRequestThreadsServing) {
  PoolGuard pool(probes());
  util::WorkerPool requests(2, 0, 8);
  Held held;
  constexpr int kWaiting = 2 + 3;  // every request thread and three more
  std::atomic<int> answered{0};
  for (int i = 0; i < kWaiting; ++i) {
    requests.post([&, i] {
      if (i == 0)
        reader::pool::RunWithFile(Context::background().with_timeout(60s), "probe.hold", "", held.path(), 1s,
                           reader::pool::JobClass::Single);
      else
        reader::pool::Run(Context::background().with_timeout(60s), "probe.echo", std::to_string(i), 1s,
                   reader::pool::JobClass::Single);
      ++answered;
    });
    wait_for_callers(i + 1);  // the first holds the only worker, the others wait for it
  }
  EXPECT_EQ(requests.blocked(), static_cast<std::size_t>(kWaiting));
  for (int round = 0; round < 3; ++round) {  // a plain route, answered while they all wait
    std::promise<void> ran;
    requests.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(answered.load(), 0);
  held.let_go();
  while (answered.load() < kWaiting) std::this_thread::yield();
  EXPECT_LE(requests.started(), 2u + 8u) << "more spares than the cap";
  EXPECT_EQ(requests.blocked(), 0u);
  // With nothing blocked, one task at a time still runs (the spares parked, not lost).
  std::promise<void> after;
  requests.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

// Past the cap of spares the pool starts no more threads; the tasks still all run once the
// blocked ones are back. Scopes nest: only the outermost counts.
TEST(ParsePool, SpareThreadsStopAtTheirCap) {
  util::WorkerPool requests(1, 0, 2);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> inside{0}, done{0};
  for (int i = 0; i < 5; ++i)
    requests.post([&] {
      util::BlockingScope outer;
      util::BlockingScope inner;
      ++inside;
      gate.wait();
      ++done;
    });
  while (inside.load() < 3) std::this_thread::yield();  // the first thread and its two spares
  EXPECT_EQ(requests.started(), 3u);
  EXPECT_EQ(requests.blocked(), 3u);
  go.set_value();
  while (done.load() < 5) std::this_thread::yield();
  EXPECT_EQ(requests.started(), 3u);
}

// A worker that ends while it has no job is reaped at once and replaced, with no job to find it.
TEST(ParsePool, AWorkerKilledWhileIdleIsReapedWithoutANextJob) {
  PoolGuard pool(probes(2));
  auto pids = children();
  ASSERT_EQ(pids.size(), 2u);
  const pid_t victim = pids.front().first;
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pids = children();
    const bool gone = std::none_of(pids.begin(), pids.end(), [&](const auto& p) { return p.first == victim; });
    if ((gone && pids.size() == 2 && no_zombie()) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(no_zombie()) << "the killed worker is left a zombie";
  EXPECT_EQ(pids.size(), 2u) << "not replaced";
  EXPECT_EQ(reader::pool::Run(Context::background().with_timeout(10s), "probe.echo", "on"), "on");
}

#ifndef __SANITIZE_ADDRESS__  // no budget and no address-space limit under the address sanitizer
// A job's allocations are counted against a budget of its own: the same job always gets the same
// verdict, near the budget as far from it.
TEST(ParsePool, TheSameAllocatingJobGetsTheSameVerdictEveryTime) {
  auto s = probes();
  PoolGuard pool(s);
  const std::uint64_t budget_mb = reader::pool::JobBudget(s.memory_bytes) >> 20;
  struct Case {
    std::uint64_t mb;
    bool fits;
  } cases[] = {{16, true}, {budget_mb - 8, true}, {budget_mb + 8, false}, {4 * budget_mb, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    for (int round = 0; round < 3; ++round) {
      try {
        EXPECT_EQ(reader::pool::Run(Context::background().with_timeout(20s), "probe.grow", std::to_string(c.mb)), "grown");
        EXPECT_TRUE(c.fits) << "passed past the budget";
      } catch (const reader::pool::WorkerLost& e) {
        EXPECT_FALSE(c.fits) << "refused within the budget: " << e.what();
        EXPECT_EQ(e.limit(), reader::pool::Limit::Memory);
      }
    }
  }
}
#endif

// A job of items names the item its worker was lost on, whatever ended it.
TEST(ParsePool, AWorkerLostOnAnItemNamesIt) {
  PoolGuard pool(probes());
  struct Case {
    const char* items;
    reader::pool::Limit limit;
    std::size_t item;
  };
  std::vector<Case> cases = {{"....s..", reader::pool::Limit::Cpu, 4}, {".a", reader::pool::Limit::Crashed, 1}};
#ifndef __SANITIZE_ADDRESS__
  cases.push_back({"..m", reader::pool::Limit::Memory, 2});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    try {
      reader::pool::Run(Context::background().with_timeout(20s), "probe.items", c.items, 5s);
      ADD_FAILURE() << "answered";
    } catch (const reader::pool::WorkerLost& e) {
      EXPECT_EQ(e.limit(), c.limit) << e.what();
      ASSERT_TRUE(e.item());
      EXPECT_EQ(*e.item(), c.item);
    }
  }
  EXPECT_EQ(reader::pool::Run(Context::background().with_timeout(20s), "probe.items", "...."), "4");
}

// A step with a CPU allowance of its own (the drawing of a metafile inside a document) ends its job
// at the step's allowance, not the job's; once it ends, the job's allowance holds again.
TEST(ParsePool, AStepOfAJobMeetsItsOwnCpuAllowance) {
  auto settings = probes();
  settings.cpu_per_job = 10s;
  PoolGuard pool(settings);
  const auto began = std::chrono::steady_clock::now();
  try {
    reader::pool::Run(Context::background().with_timeout(30s), "probe.step", "s", 10s);
    ADD_FAILURE() << "answered";
  } catch (const reader::pool::WorkerLost& e) {
    EXPECT_EQ(e.limit(), reader::pool::Limit::Cpu) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "the step's second, not the job's ten";
  EXPECT_EQ(reader::pool::Run(Context::background().with_timeout(30s), "probe.step", ".", 10s), "stepped");
}

// An answer reaches the sink in pieces as it arrives; a sink that gives up costs the worker, not
// the pool.
TEST(ParsePool, AnAnswerIsStreamedInPieces) {
  PoolGuard pool(probes());
  const Context ctx = Context::background().with_timeout(10s);
  std::size_t total = 0, pieces = 0, largest = 0;
  reader::pool::RunTo(ctx, "probe.big", std::to_string(900 << 10), 1s, reader::pool::JobClass::Picture, [&](std::string_view p) {
    total += p.size();
    ++pieces;
    largest = std::max(largest, p.size());
    EXPECT_EQ(p.find_first_not_of('x'), std::string_view::npos);
  });
  EXPECT_EQ(total, std::size_t{900 << 10});
  EXPECT_GT(pieces, 4u);
  EXPECT_LE(largest, std::size_t{64 << 10});
  const std::string before = pid_of_worker();
  EXPECT_THROW(reader::pool::RunTo(ctx, "probe.big", std::to_string(900 << 10), 1s, reader::pool::JobClass::Bulk,
                            [](std::string_view) { throw std::runtime_error("the disk is full"); }),
               std::runtime_error);
  EXPECT_NE(pid_of_worker(), before);
  // A refusal comes before any piece.
  bool got_piece = false;
  EXPECT_THROW(reader::pool::RunTo(ctx, "probe.fail", "no", 1s, reader::pool::JobClass::Single,
                            [&](std::string_view) { got_piece = true; }),
               domain::Failure);
  EXPECT_FALSE(got_piece);
  EXPECT_TRUE(no_zombie());
}

// The account imports' refusal for time as their executor gives it: one row measured at ten
// seconds of its clock, then seven such rows, more than the sixty seconds of the import.
reader::pool::Busy hashingTooSlow() {
  auto hashed = std::make_shared<std::atomic<int>>(0);
  util::HasherOptions o;
  o.threads = 1;
  o.hash = [hashed](std::string_view) {
    ++*hashed;
    return std::string("hash");
  };
  o.clock = [hashed] { return std::chrono::steady_clock::now() + std::chrono::seconds(10 * *hashed); };
  util::PasswordHasher hasher(o);
  try {
    hasher.HashAll(Context::background().with_timeout(60s), {"sandi"});
    hasher.HashAll(Context::background().with_timeout(60s), std::vector<std::string>(7, "sandi"));
  } catch (const reader::pool::Busy& e) {
    return e;
  }
  ADD_FAILURE() << "seven rows of ten seconds were hashed within sixty";
  return reader::pool::Busy();
}

// A job's output goes to a file made for that job alone, and its descriptor stays with the worker
// only for the job: the worker writes into it, the answer is the reader's small one, the file is
// sealed once the job answered, the next job finds none and the worker holds no descriptor beyond
// its own. A worker lost halfway leaves what it wrote for the caller to drop. Without a pool the
// reader writes into the same file here.
TEST(ParsePool, AJobsOutputFileGoesWithItsJobAlone) {
  const Context ctx = Context::background().with_timeout(10s);
  using reader::pool::OutputFile;
  {
    PoolGuard pool(probes());
    OutputFile first;
    EXPECT_EQ(reader::pool::RunInto(ctx, "probe.output", "he", "llo", first, 1s, reader::pool::JobClass::Picture),
              "wrote 5");
    EXPECT_TRUE(first.sealed());
    EXPECT_EQ(first.Read(0, 64), "hello");
    EXPECT_EQ(::write(first.fd(), "x", 1), -1) << "sealed: not even the server writes into it";
    EXPECT_EQ(reader::pool::Run(ctx, "probe.output", "y"), "none");
    const std::string pid = pid_of_worker();
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << "the handed descriptor is closed after its job";
    OutputFile lost;
    try {
      reader::pool::RunInto(ctx, "probe.output", "", "!", lost, 1s, reader::pool::JobClass::Picture);
      ADD_FAILURE() << "the abort was not told";
    } catch (const reader::pool::WorkerLost& e) {
      EXPECT_EQ(e.limit(), reader::pool::Limit::Crashed);
    }
    EXPECT_FALSE(lost.sealed());
    EXPECT_EQ(lost.Read(0, 64), "!");
    OutputFile single;
    EXPECT_EQ(reader::pool::RunInto(ctx, "probe.output", "", "?", single, 1s, reader::pool::JobClass::Single), "wrote 1");
    EXPECT_TRUE(no_zombie());
  }
  reader::pool::RegisterProbes();  // read here now
  OutputFile here;
  EXPECT_EQ(reader::pool::RunInto(ctx, "probe.output", "a", "b", here, 1s, reader::pool::JobClass::Picture), "wrote 2");
  EXPECT_EQ(here.Read(0, 64), "ab");
  EXPECT_TRUE(here.sealed());
  EXPECT_EQ(reader::pool::JobOutput(), -1);
}

// A worker that keeps a copy of its job's output descriptor (its code is a hostile file's) holds
// nothing with it: the file was sealed when the job answered, so writing through the copy at its
// next job is refused and the bytes the server read stay as they were; once the caller lets the
// file go the copy reaches an empty file that cannot grow. A worker that keeps the file mapped for
// writing is ended at its answer and the job is lost.
TEST(ParsePool, AKeptOutputDescriptorHoldsNothingAfterItsJob) {
  Context ctx = Context::background().with_timeout(10s);
  ctx.set_sender("one sender");  // its next job finds the same worker
  using reader::pool::OutputFile;
  PoolGuard pool(probes());
  {
    OutputFile out;
    EXPECT_EQ(reader::pool::RunInto(ctx, "probe.keep-output", "", "honest", out, 1s, reader::pool::JobClass::Picture),
              "kept");
    EXPECT_EQ(reader::pool::Run(ctx, "probe.write-kept", "more bytes"), "refused");
    EXPECT_EQ(out.Read(0, 64), "honest");
    EXPECT_EQ(out.Size(), 6u);
  }
  // the file let go: the kept copy reaches nothing and cannot grow
  EXPECT_EQ(reader::pool::Run(ctx, "probe.kept-size", ""), "0 refused");
  OutputFile mapped;
  try {
    reader::pool::RunInto(ctx, "probe.map-output", "", "honest", mapped, 1s, reader::pool::JobClass::Picture);
    ADD_FAILURE() << "a worker that kept its output mapped for writing was believed";
  } catch (const reader::pool::WorkerLost& e) {
    EXPECT_EQ(e.limit(), reader::pool::Limit::Crashed);
  }
  EXPECT_FALSE(mapped.sealed());
  EXPECT_TRUE(no_zombie());
}

// The route's answer to a full waiting room: bare for texts and documents, as clients know it;
// with its message for pictures and for account imports the hashing cannot end in time. All say
// when to try again.
TEST(ParsePool, AFullWaitingRoomIsA503WithRetryAfterAndPicturesGetTheMessage) {
  struct Case {
    reader::pool::Busy busy;
    bool json;
  } cases[] = {{reader::pool::Busy(), false},
               {reader::pool::Busy("the pictures being read fill their waiting room: try again shortly", true), true},
               {hashingTooSlow(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy.what());
    http::Response res;
    api::answer_error(res, std::make_exception_ptr(c.busy), {});
    EXPECT_EQ(res.status, 503);
    ASSERT_TRUE(res.header("Retry-After"));
    EXPECT_EQ(*res.header("Retry-After"), std::to_string(reader::pool::Busy::kRetryAfterSeconds));
    EXPECT_EQ(res.body.find(c.busy.what()) != std::string::npos, c.json) << res.body;
  }
}

}  // namespace
}  // namespace cbt
