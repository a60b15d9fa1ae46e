// The pool of parse workers on the server side: spawning, one job at a time per worker over a
// socket pair, the request's deadline, and the reaping of every worker that ends.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
#include <deque>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>

#include "util/blocking.hpp"
#include "util/hai/hai.hpp"
#include "util/parse/confine.hpp"
#include "util/parse/frames.hpp"
#include "util/parse/stderr_relay.hpp"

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
    if (s_.callers <= 0) s_.callers = std::max(32, 4 * s_.workers);
    if (s_.picture_workers <= 0) s_.picture_workers = std::max(1, s_.workers / 2);
    s_.picture_workers = std::min(s_.picture_workers, s_.workers);
    if (s_.picture_callers <= 0) s_.picture_callers = 4 * s_.picture_workers;
    if (s_.cpu_per_job.count() < 1) s_.cpu_per_job = std::chrono::seconds(1);
    resolve_worker_user();
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reap_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0 || reap_fd_ < 0) throw domain::Failure(errnoText("parse: eventfd", errno));
    slots_.resize(static_cast<std::size_t>(s_.workers));
    try {
      for (auto& slot : slots_) spawn(slot.w);
    } catch (...) {
      for (auto& slot : slots_) retire(slot.w);
      ::close(stop_fd_);
      ::close(reap_fd_);
      throw;
    }
    reaper_ = std::thread([this] { reap_idle(); });
  }

  ~Pool() {
    // Also at the process's exit (a start-up that fails after the pool started): the reaper ends first.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (reaper_.joinable()) reaper_.join();
    for (auto& slot : slots_) retire(slot.w);
    relay_.stop();
    ::close(stop_fd_);
    ::close(reap_fd_);
  }

  // `head` and `input` are the job's input, sent one after the other; `out`, when not -1, goes
  // with the job's first bytes (the file it reads or the file it writes) to the worker (SCM_RIGHTS).
  void run(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input, int out,
           std::chrono::seconds cpu, JobClass cls, const Sink& sink) {
    if (cpu.count() <= 0 || cpu > s_.cpu_per_job) cpu = s_.cpu_per_job;
    std::string job = Encoder().str(kind).u64(static_cast<std::uint64_t>(cpu.count())).bytes();
    job.append(head);
    if (job.size() + input.size() > s_.frame_bytes)
      throw WorkerLost(Limit::Size, "parse: the job is larger than a frame may be");
    // A job whose context has no deadline still ends: a worker that neither answers nor spends
    // its CPU allowance is killed after this long.
    Clock::time_point deadline = Clock::now() + 3 * cpu + std::chrono::seconds(10);
    if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();

    Slot& slot = acquire(ctx, cls);
    struct Release {
      Pool& p;
      Slot& s;
      JobClass c;
      ~Release() { p.release(s, c); }
    } release{*this, slot, cls};
    Worker& w = slot.w;
    if (w.alive() && ended(w)) {  // ended while idle, before the reaper saw it: not this job's doing
      const Limit l = reap(w, false);
      hai::Log(hai::Level::Warn, std::string("parse worker ended while idle (") + LimitName(l) + ")");
    }
    if (!w.alive()) spawn(w);
    ++w.jobs;

    std::uint64_t length = 0;
    Answer status = Answer::Failed;
    Lost lost = send_job(w, job, input, out, deadline);
    if (lost == Lost::None) lost = read_head(w, deadline, length, status);
    if (lost == Lost::None && status == Answer::Ok) {
      // Piece by piece into the sink, as the answer arrives: the server never holds it whole.
      try {
        lost = stream(w, length, deadline, sink);
      } catch (...) {
        reap(w, true);  // the rest of its answer is still coming: this worker cannot take a job
        respawn(w);
        throw;
      }
      if (lost == Lost::None) {
        recycle(w);
        return;
      }
    }
    std::string rest;
    if (lost == Lost::None) lost = read_rest(w, length, deadline, rest);
    if (lost == Lost::Stopped) {
      reap(w, true);
      throw domain::Failure("parse: the workers are stopping");
    }
    if (lost != Lost::None) {
      Limit limit = reap(w, lost != Lost::Ended);
      if (lost == Lost::Timeout) limit = Limit::Deadline;
      if (lost == Lost::TooLarge) limit = Limit::Size;
      lose(w, kind, limit, std::nullopt);
    }
    Decoder d(rest);
    std::string name, text;
    std::uint64_t limit = 0, item = 0;
    bool wellFormed = true;
    try {
      if (status == Answer::Refused) name = d.str();
      if (status == Answer::Refused || status == Answer::Failed) text = d.str();
      if (status == Answer::Lost) {
        limit = d.u64();
        item = d.u64();
      }
    } catch (const domain::Failure&) {
      wellFormed = false;
    }
    if (wellFormed) switch (status) {
        case Answer::Ok: break;
        case Answer::Refused: recycle(w); throw domain::DomainError(detail::InternName(name), std::move(text));
        case Answer::Failed: recycle(w); throw domain::Failure(std::move(text));
        case Answer::Lost: {
          // The worker said which limit it met on which item, and ends after it.
          reap(w, false);
          const Limit l = limit <= static_cast<std::uint64_t>(Limit::Size) ? static_cast<Limit>(limit) : Limit::Crashed;
          lose(w, kind, l, item ? std::optional<std::size_t>(item - 1) : std::nullopt);
        }
      }
    reap(w, true);
    respawn(w);
    throw domain::Failure("parse: the worker's answer is malformed");
  }

  bool pictures_full() {
    std::lock_guard lock(mu_);
    return picture_callers_ >= s_.picture_callers;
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
    for (auto& q : waiting_)
      for (Waiter* w : q) w->cv.notify_one();
    cv_.wait(lock, [this] {
      return callers_ == 0 && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
    });
    lock.unlock();
    if (reaper_.joinable()) reaper_.join();
    for (auto& slot : slots_) retire(slot.w);
    relay_.stop();
  }

 private:
  struct Slot {
    Worker w;
    bool busy = false;
  };
  struct Waiter {
    JobClass cls;
    std::condition_variable cv;
    Slot* slot = nullptr;
  };

  static std::size_t rank(JobClass c) {
    switch (c) {
      case JobClass::Single: return 0;
      case JobClass::Picture: return 1;
      case JobClass::Bulk: return 2;
    }
    return 2;
  }

  Slot& acquire(const Context& ctx, JobClass cls) {
    std::unique_lock lock(mu_);
    if (stopping_) throw domain::Failure("parse: the workers are stopping");
    const bool picture = cls == JobClass::Picture;
    if (picture && picture_callers_ >= s_.picture_callers)
      throw Busy(kPicturesBusy, true);
    if (callers_ >= s_.callers) throw Busy();
    ++callers_;
    if (picture) ++picture_callers_;
    Waiter me{cls};
    waiting_[rank(cls)].push_back(&me);
    dispatch();
    auto done = [&] { return me.slot != nullptr || stopping_; };
    bool got = true;
    if (ctx.deadline())
      got = me.cv.wait_until(lock, *ctx.deadline(), done);
    else
      me.cv.wait(lock, done);
    if (got && me.slot && !stopping_) return *me.slot;
    // Not served in time (or the pool stops): out of the queue, and a slot given meanwhile goes on.
    if (me.slot) {
      me.slot->busy = false;
      if (picture) --pictures_reading_;
    } else {
      auto& q = waiting_[rank(cls)];
      q.erase(std::find(q.begin(), q.end(), &me));
    }
    --callers_;
    if (picture) --picture_callers_;
    dispatch();
    if (stopping_) {
      cv_.notify_all();
      throw domain::Failure("parse: the workers are stopping");
    }
    throw domain::DeadlineExceeded();
  }

  // Under mu_: every free slot to the first waiter its class lets in.
  void dispatch() {
    if (stopping_) return;
    for (auto& slot : slots_) {
      if (slot.busy) continue;
      Waiter* next = nullptr;
      for (std::size_t r = 0; r < 3 && !next; ++r) {
        auto& q = waiting_[r];
        if (q.empty()) continue;
        if (q.front()->cls == JobClass::Picture && pictures_reading_ >= s_.picture_workers) continue;
        next = q.front();
        q.pop_front();
      }
      if (!next) return;
      slot.busy = true;
      if (next->cls == JobClass::Picture) ++pictures_reading_;
      next->slot = &slot;
      next->cv.notify_one();
    }
  }

  void release(Slot& slot, JobClass cls) {
    std::lock_guard lock(mu_);
    slot.busy = false;
    --callers_;
    if (cls == JobClass::Picture) {
      --pictures_reading_;
      --picture_callers_;
    }
    if (stopping_)
      cv_.notify_all();
    else
      dispatch();
    note_reaper();  // idle again: the reaper watches it
  }

  // A worker killed or ended while it had no job is reaped when it ends, not when its slot is
  // next used: the reaper waits on the ended-descriptors of the idle workers and on a note of
  // every change of them (reap_fd_).
  void reap_idle() {
    for (;;) {
      std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {reap_fd_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (const auto& slot : slots_)
          if (!slot.busy && slot.w.pidfd >= 0) fds.push_back({slot.w.pidfd, POLLIN, 0});
      }
      int r;
      do r = ::poll(fds.data(), fds.size(), -1);
      while (r < 0 && errno == EINTR);
      if (r < 0) return;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        std::uint64_t n;
        [[maybe_unused]] auto got = ::read(reap_fd_, &n, sizeof n);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        Slot* ended = nullptr;
        {
          std::lock_guard lock(mu_);
          for (auto& slot : slots_)
            if (!slot.busy && slot.w.pidfd == fds[i].fd) ended = &slot;
          if (!ended || stopping_) continue;
          ended->busy = true;  // no job takes it while it is replaced
          ++callers_;
        }
        const Limit l = reap(ended->w, false);
        hai::Log(hai::Level::Warn, std::string("parse worker ended while idle (") + LimitName(l) + ")");
        respawn(ended->w);
        release(*ended, JobClass::Bulk);
      }
      // A descriptor that is no longer a slot's (reaped by a job meanwhile) drops out at the
      // next turn, which the job's note starts.
    }
  }

  // Tells the reaper that the idle workers changed.
  void note_reaper() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(reap_fd_, &one, sizeof one);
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

    // Its standard error is a pipe of its own that the relay logs as its lines, not the server's
    // log descriptor, which a worker taken over would write forged lines to.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(ours);
      ::close(theirs);
      throw domain::Failure(errnoText("parse: pipe", e));
    }
    err[0] = aboveStandard(err[0]);
    err[1] = aboveStandard(err[1]);
    if (err[0] < 0 || err[1] < 0) {
      for (int fd : {ours, theirs, err[0], err[1]})
        if (fd >= 0) ::close(fd);
      throw domain::Failure(errnoText("parse: descriptor", errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, theirs, 0);
    posix_spawn_file_actions_adddup2(&fa, theirs, 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Nothing else the server holds reaches the worker.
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
    env.push_back(std::string(detail::kNiceVar) + "=" + std::to_string(s_.nice));
    if (!s_.landlock) env.push_back(std::string(detail::kNoLandlockVar) + "=1");
    if (worker_uid_ >= 0) {
      env.push_back(std::string(detail::kUidVar) + "=" + std::to_string(worker_uid_));
      env.push_back(std::string(detail::kGidVar) + "=" + std::to_string(worker_gid_));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, s_.executable.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(theirs);
    ::close(err[1]);
    if (rc != 0) {
      ::close(ours);
      ::close(err[0]);
      throw domain::Failure(errnoText("parse: the worker could not be started", rc));
    }
    relay_.add(pid, err[0]);
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    w.pid = pid;
    w.fd = ours;
    // (the C library's wrapper of 2.36 is declared without C linkage, hence the bare call)
    w.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (w.pidfd >= 0) ::fcntl(w.pidfd, F_SETFD, FD_CLOEXEC);
    w.jobs = 0;
    note_reaper();
  }

  // A worker lost on a job (already reaped): logged, replaced, and the job refused with its limit.
  [[noreturn]] void lose(Worker& w, std::string_view kind, Limit limit, std::optional<std::size_t> item) {
    hai::Log(hai::Level::Warn, "parse worker lost on a job",
             {{"kind", std::string(kind)}, {"limit", LimitName(limit)}});
    respawn(w);
    throw WorkerLost(limit, std::string("parse: the worker met its limit: ") + LimitName(limit), item);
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
  Limit reap(Worker& w, bool kill) {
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

  Limit forget(Worker& w, int status) {
    if (w.fd >= 0) ::close(w.fd);
    note_reaper();  // before its descriptors are closed and their numbers given again
    if (w.pidfd >= 0) ::close(w.pidfd);
    w = Worker{};
    if (status < 0) return Limit::Crashed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit) return Limit::Memory;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return Limit::Cpu;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
      hai::Log(hai::Level::Warn, "parse worker killed by its system-call filter: it made a call no reader makes");
    return Limit::Crashed;
  }

  // Ends a worker that has no job (its input closed, so it leaves its loop) and reaps it.
  void retire(Worker& w) {
    if (!w.alive()) return;
    ::shutdown(w.fd, SHUT_RDWR);
    reap(w, false);
  }

  // The job's frame out, within the deadline; a descriptor to hand over rides on its length.
  Lost send_job(Worker& w, std::string_view job, std::string_view input, int out, Clock::time_point deadline) {
    const std::string prefix = detail::LengthPrefix(job.size() + input.size());
    std::string_view first(prefix);
    if (out >= 0) {
      std::size_t sent = 0;
      if (Lost l = send_with_descriptor(w.fd, first, out, deadline, sent); l != Lost::None) return l;
      first.remove_prefix(sent);
    }
    for (std::string_view part : {first, job, input})
      if (Lost l = send_all(w.fd, part, deadline); l != Lost::None) return l;
    return Lost::None;
  }

  // Some of `bytes` (at least one) with `fd` attached to them; `sent` says how many went.
  Lost send_with_descriptor(int sock, std::string_view bytes, int fd, Clock::time_point deadline, std::size_t& sent) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    for (;;) {
      const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        sent = static_cast<std::size_t>(n);
        return Lost::None;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Lost l = wait_for(sock, POLLOUT, deadline); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
  }

  // The answer's length and status; `length` is left as what follows the status.
  Lost read_head(Worker& w, Clock::time_point deadline, std::uint64_t& length, Answer& status) {
    char head[2 * detail::kLengthBytes];
    if (Lost l = recv_all(w.fd, head, detail::kLengthBytes, deadline); l != Lost::None) return l;
    length = detail::ReadLength(head);
    if (length > s_.frame_bytes) return Lost::TooLarge;
    if (length < detail::kLengthBytes) {
      status = static_cast<Answer>(99);  // malformed
      length = 0;
      return Lost::None;
    }
    if (Lost l = recv_all(w.fd, head + detail::kLengthBytes, detail::kLengthBytes, deadline); l != Lost::None) return l;
    status = static_cast<Answer>(detail::ReadLength(head + detail::kLengthBytes));
    length -= detail::kLengthBytes;
    return Lost::None;
  }

  // An Ok answer's bytes to the sink as they arrive.
  Lost stream(Worker& w, std::uint64_t length, Clock::time_point deadline, const Sink& sink) {
    char buf[64 * 1024];
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length));
      std::size_t got = 0;
      if (Lost l = recv_some(w.fd, buf, want, deadline, got); l != Lost::None) return l;
      length -= got;
      sink(std::string_view(buf, got));
    }
    return Lost::None;
  }

  // Any other answer's rest, kept as it arrives: the length alone reserves nothing beyond a first piece.
  Lost read_rest(Worker& w, std::uint64_t length, Clock::time_point deadline, std::string& out) {
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 16)));
    return stream(w, length, deadline, [&](std::string_view piece) { out.append(piece); });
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

  // What is there (at least a byte, at most `size`), waiting for it within the deadline.
  Lost recv_some(int fd, char* out, std::size_t size, Clock::time_point deadline, std::size_t& got) {
    for (;;) {
      const ssize_t n = ::recv(fd, out, size, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Lost::None;
      }
      if (n == 0) return Lost::Ended;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Lost l = wait_for(fd, POLLIN, deadline); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
  }

  Lost recv_all(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    for (std::size_t got = 0, piece = 0; got < size; got += piece)
      if (Lost l = recv_some(fd, out + got, size - got, deadline, piece); l != Lost::None) return l;
    return Lost::None;
  }

  Settings s_;
  std::mutex mu_;
  std::condition_variable cv_;  // the stop's wait for jobs to end
  std::vector<Slot> slots_;
  std::deque<Waiter*> waiting_[3];  // by rank: Single, Picture, Bulk
  int callers_ = 0;
  int picture_callers_ = 0;
  int pictures_reading_ = 0;
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;  // readable once the pool stops
  int reap_fd_ = -1;  // counts changes of the workers for the reaper
  std::thread reaper_;
  detail::ErrorRelay relay_;  // before the workers are spawned, after they are reaped
  long worker_uid_ = -1;      // the credentials a worker takes, when the server is root
  long worker_gid_ = -1;

  void resolve_worker_user() {
    if (::geteuid() != 0) return;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(s_.worker_user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
      throw domain::Failure("parse: the workers' user " + s_.worker_user + " does not exist");
    if (found->pw_uid == 0 || found->pw_gid == 0)
      throw domain::Failure("parse: the workers' user " + s_.worker_user + " is root's");
    worker_uid_ = static_cast<long>(found->pw_uid);
    worker_gid_ = static_cast<long>(found->pw_gid);
  }
};

std::mutex g_mu;
std::shared_ptr<Pool> g_pool;

std::shared_ptr<Pool> current() {
  std::lock_guard lock(g_mu);
  return g_pool;
}

}  // namespace

namespace detail {

bool RunOnWorkers(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input, int out,
                  std::chrono::seconds cpu, JobClass cls, const Sink& sink, const std::string* file) {
  auto pool = current();
  if (!pool) return false;
  // A job's file, opened here with the server's own rights and handed over open: non-blocking,
  // so that opening a FIFO waits for no writer (the worker reads it as it is). One that cannot be
  // opened goes without: the reader's own open fails and says so.
  const int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close{fd};
  // The wait for a worker and the exchange use no CPU here: the request pool keeps its other
  // threads serving meanwhile.
  util::BlockingScope waiting;
  pool->run(ctx, kind, head, input, fd >= 0 ? fd : out, cpu, cls, sink);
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

bool PicturesWaitingRoomFull() {
  auto pool = current();
  return pool && pool->pictures_full();
}

int Callers() {
  auto pool = current();
  return pool ? pool->callers() : 0;
}

}  // namespace cbt::parse
