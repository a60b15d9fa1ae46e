// The pool of parse workers on the server side: spawning, one job at a time per worker over a
// socket pair, the request's deadline, and the reaping of every worker that ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "util/hai/hai.hpp"
#include "util/parse/frames.hpp"

extern char** environ;

namespace cbt::parse {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Answer;

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The variables a worker keeps of the server's environment: what the C library, the allocator
// and the sanitizers read. The rest (the database's password among them, when the configuration
// came from the environment) stays with the server.
bool keptVariable(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH=",         "LANG=",         "TZ=",          "TMPDIR=",
                                                "MALLOC_CONF=",  "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="};
  if (entry.starts_with("LC_")) return true;
  for (auto n : kNames)
    if (entry.starts_with(n)) return true;
  return false;
}

// A descriptor at 3 or above, so that the child's dup2 onto 0 and 1 never meets it there.
int aboveStandard(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;     // our end of the socket pair: the worker's standard input and output
  int pidfd = -1;  // readable once the worker has ended (-1 where the kernel has none)
  int jobs = 0;
  bool alive() const { return pid > 0; }
};

// How an exchange with a worker ended when it gave no answer: the worker ended, the deadline
// came, or the answer's frame was larger than a frame may be.
enum class Lost { None, Ended, Timeout, TooLarge, Stopped };

class Pool {
 public:
  explicit Pool(Settings s) : s_(std::move(s)) {
    if (s_.workers < 1) s_.workers = 1;
    if (s_.jobs_per_worker < 1) s_.jobs_per_worker = 1;
    if (s_.callers <= 0) s_.callers = 2 * s_.workers;
    if (s_.cpu_per_job.count() < 1) s_.cpu_per_job = std::chrono::seconds(1);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw domain::Failure(errnoText("parse: eventfd", errno));
    slots_.resize(static_cast<std::size_t>(s_.workers));
    try {
      for (auto& slot : slots_) spawn(slot.w);
    } catch (...) {
      for (auto& slot : slots_) retire(slot.w);
      ::close(stop_fd_);
      throw;
    }
  }

  ~Pool() {
    for (auto& slot : slots_) retire(slot.w);
    ::close(stop_fd_);
  }

  std::string run(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu) {
    if (cpu.count() <= 0 || cpu > s_.cpu_per_job) cpu = s_.cpu_per_job;
    std::string job = Encoder().str(kind).u64(static_cast<std::uint64_t>(cpu.count())).bytes();
    if (job.size() + input.size() > s_.frame_bytes)
      throw WorkerLost(Limit::Size, "parse: the job is larger than a frame may be");
    // A job whose context has no deadline still ends: a worker that neither answers nor spends
    // its CPU allowance is killed after this long.
    Clock::time_point deadline = Clock::now() + 3 * cpu + std::chrono::seconds(10);
    if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();

    Slot& slot = acquire(ctx);
    struct Release {
      Pool& p;
      Slot& s;
      ~Release() { p.release(s); }
    } release{*this, slot};
    Worker& w = slot.w;
    if (w.alive() && ended(w)) {  // ended while idle: not this job's doing
      const Limit l = reap(w, false);
      hai::Log(hai::Level::Warn, std::string("parse worker ended while idle (") + LimitName(l) + ")");
    }
    if (!w.alive()) spawn(w);
    ++w.jobs;

    std::string answer;
    const Lost lost = exchange(w, job, input, deadline, answer);
    if (lost == Lost::Stopped) {
      reap(w, true);
      throw domain::Failure("parse: the workers are stopping");
    }
    if (lost != Lost::None) {
      Limit limit = reap(w, lost != Lost::Ended);
      if (lost == Lost::Timeout) limit = Limit::Deadline;
      if (lost == Lost::TooLarge) limit = Limit::Size;
      return lose(w, kind, limit);
    }
    Decoder d(answer);
    Answer status = Answer::Failed;
    std::string out, name, text;
    try {
      status = static_cast<Answer>(d.u64());
      if (status == Answer::Ok) out = d.rest();
      if (status == Answer::Refused) name = d.str();
      if (status == Answer::Refused || status == Answer::Failed) text = d.str();
    } catch (const domain::Failure&) {
      status = static_cast<Answer>(99);
    }
    answer = {};
    switch (status) {
      case Answer::Ok: recycle(w); return out;
      case Answer::Refused: recycle(w); throw domain::DomainError(detail::InternName(name), std::move(text));
      case Answer::Failed: recycle(w); throw domain::Failure(std::move(text));
      case Answer::OutOfMemory: reap(w, false); return lose(w, kind, Limit::Memory);  // it ends after this answer
    }
    reap(w, true);
    respawn(w);
    throw domain::Failure("parse: the worker's answer is malformed");
  }

  int callers() {
    std::lock_guard lock(mu_);
    return callers_;
  }

  // No job is taken after this; jobs being read end at once, their workers killed, and every
  // worker is reaped.
  void shutdown() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);  // wakes every exchange, and stays readable
    cv_.notify_all();
    cv_.wait(lock, [this] { return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }); });
    for (auto& slot : slots_) retire(slot.w);
  }

 private:
  struct Slot {
    Worker w;
    bool busy = false;
  };

  Slot& acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (stopping_) throw domain::Failure("parse: the workers are stopping");
    if (callers_ >= s_.callers) throw Busy();
    ++callers_;
    auto free = [this] {
      return stopping_ || std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
    };
    bool got = true;
    if (ctx.deadline())
      got = cv_.wait_until(lock, *ctx.deadline(), free);
    else
      cv_.wait(lock, free);
    if (!got || stopping_) {
      --callers_;
      if (stopping_) throw domain::Failure("parse: the workers are stopping");
      throw domain::DeadlineExceeded();
    }
    Slot& slot = *std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
    slot.busy = true;
    return slot;
  }

  void release(Slot& slot) {
    std::lock_guard lock(mu_);
    slot.busy = false;
    --callers_;
    if (stopping_)
      cv_.notify_all();
    else
      cv_.notify_one();
  }

  void spawn(Worker& w) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw domain::Failure(errnoText("parse: socketpair", errno));
    const int ours = aboveStandard(sv[0]);
    const int theirs = aboveStandard(sv[1]);
    if (ours < 0 || theirs < 0) {
      if (ours >= 0) ::close(ours);
      if (theirs >= 0) ::close(theirs);
      throw domain::Failure(errnoText("parse: descriptor", errno));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, theirs, 0);
    posix_spawn_file_actions_adddup2(&fa, theirs, 1);
    // Standard error stays the server's; nothing else the server holds reaches the worker.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXCPU, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args{s_.executable};
    args.insert(args.end(), s_.arguments.begin(), s_.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
      if (keptVariable(*e)) env.emplace_back(*e);
    env.push_back(std::string(detail::kMemoryVar) + "=" + std::to_string(s_.memory_bytes));
    env.push_back(std::string(detail::kFrameVar) + "=" + std::to_string(s_.frame_bytes));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, s_.executable.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(theirs);
    if (rc != 0) {
      ::close(ours);
      throw domain::Failure(errnoText("parse: the worker could not be started", rc));
    }
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    w.pid = pid;
    w.fd = ours;
    // (the C library's wrapper of 2.36 is declared without C linkage, hence the bare call)
    w.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (w.pidfd >= 0) ::fcntl(w.pidfd, F_SETFD, FD_CLOEXEC);
    w.jobs = 0;
  }

  // A worker lost on a job (already reaped): logged, replaced, and the job refused with its limit.
  [[noreturn]] std::string lose(Worker& w, std::string_view kind, Limit limit) {
    hai::Log(hai::Level::Warn, "parse worker lost on a job",
             {{"kind", std::string(kind)}, {"limit", LimitName(limit)}});
    respawn(w);
    throw WorkerLost(limit, std::string("parse: the worker met its limit: ") + LimitName(limit));
  }

  // A worker that has done its number of jobs is replaced before the next one.
  void recycle(Worker& w) {
    if (w.jobs < s_.jobs_per_worker) return;
    retire(w);
    respawn(w);
  }

  // A replacement right away; one that cannot start is tried again by the next job.
  void respawn(Worker& w) {
    if (stopping_) return;
    try {
      spawn(w);
    } catch (const std::exception& e) {
      hai::Log(hai::Level::Error, e.what());
    }
  }

  // Whether the worker has ended (without waiting).
  static bool ended(const Worker& w) {
    if (w.pidfd >= 0) {
      pollfd p{w.pidfd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    }
    pollfd p{w.fd, POLLIN, 0};  // an idle worker writes nothing: anything readable is its end
    return ::poll(&p, 1, 0) == 1;
  }

  // Waits for the worker to end (killing it when asked, or when it does not end by itself within
  // a few seconds) and reaps it; the limit its end names.
  static Limit reap(Worker& w, bool kill) {
    if (!w.alive()) return Limit::Crashed;
    if (kill) {
      ::kill(w.pid, SIGKILL);
    } else if (w.pidfd >= 0) {
      pollfd p{w.pidfd, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, 3000);
      while (r < 0 && errno == EINTR);
      if (r != 1) ::kill(w.pid, SIGKILL);
    } else {
      int status = 0;
      if (::waitpid(w.pid, &status, WNOHANG) == 0) ::kill(w.pid, SIGKILL);
      else return forget(w, status);
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(w.pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) status = 0;  // reaped elsewhere (SIGCHLD ignored): its end is unknown
    return forget(w, r < 0 ? -1 : status);
  }

  static Limit forget(Worker& w, int status) {
    if (w.fd >= 0) ::close(w.fd);
    if (w.pidfd >= 0) ::close(w.pidfd);
    w = Worker{};
    if (status < 0) return Limit::Crashed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit) return Limit::Memory;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return Limit::Cpu;
    return Limit::Crashed;
  }

  // Ends a worker that has no job (its input closed, so it leaves its loop) and reaps it.
  static void retire(Worker& w) {
    if (!w.alive()) return;
    ::shutdown(w.fd, SHUT_RDWR);
    reap(w, false);
  }

  // One job: the frame out, the answer's frame in, both within the deadline.
  Lost exchange(Worker& w, std::string_view job, std::string_view input, Clock::time_point deadline,
                std::string& answer) {
    const std::string prefix = detail::LengthPrefix(job.size() + input.size());
    for (std::string_view part : {std::string_view(prefix), job, input})
      if (Lost l = send_all(w.fd, part, deadline); l != Lost::None) return l;
    char head[detail::kLengthBytes];
    if (Lost l = recv_all(w.fd, head, sizeof head, deadline); l != Lost::None) return l;
    const std::uint64_t length = detail::ReadLength(head);
    if (length > s_.frame_bytes) return Lost::TooLarge;
    // Kept as it arrives: the length alone reserves nothing beyond a first piece.
    answer.clear();
    answer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    char buf[64 * 1024];
    while (answer.size() < length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length - answer.size()));
      if (Lost l = recv_all(w.fd, buf, want, deadline); l != Lost::None) return l;
      answer.append(buf, want);
    }
    return Lost::None;
  }

  Lost wait_for(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      const int ms = millisUntil(deadline);
      if (ms == 0) return Lost::Timeout;
      pollfd p[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
      const int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Lost::Ended;
      if (r == 0) continue;  // the wait is cut to a minute at a time: look at the deadline again
      if (p[1].revents & POLLIN) return Lost::Stopped;
      return Lost::None;  // ready, or an error the next call reports
    }
  }

  Lost send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Lost l = wait_for(fd, POLLOUT, deadline); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
    return Lost::None;
  }

  Lost recv_all(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd, out + got, size - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return Lost::Ended;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Lost l = wait_for(fd, POLLIN, deadline); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
    return Lost::None;
  }

  Settings s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  int callers_ = 0;
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;  // readable once the pool stops
};

std::mutex g_mu;
std::shared_ptr<Pool> g_pool;

std::shared_ptr<Pool> current() {
  std::lock_guard lock(g_mu);
  return g_pool;
}

}  // namespace

namespace detail {

bool RunOnWorkers(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu,
                  std::string& out) {
  auto pool = current();
  if (!pool) return false;
  out = pool->run(ctx, kind, input, cpu);
  return true;
}

}  // namespace detail

void Start(const Settings& settings) {
  Stop();
  auto pool = std::make_shared<Pool>(settings);
  std::lock_guard lock(g_mu);
  g_pool = std::move(pool);
}

void Stop() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(g_mu);
    pool.swap(g_pool);
  }
  if (pool) pool->shutdown();
}

bool Started() { return current() != nullptr; }

int Callers() {
  auto pool = current();
  return pool ? pool->callers() : 0;
}

}  // namespace cbt::parse
