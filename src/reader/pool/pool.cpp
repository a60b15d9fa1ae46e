// The pool of parse workers on the server side: spawning, one job at a time per worker over a
// socket pair, the request's deadline, and the reaping of every worker that ends.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>

#include "util/blocking.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/confine.hpp"
#include "reader/pool/frames.hpp"
#include "reader/pool/spawn.hpp"
#include "reader/pool/stderr_relay.hpp"

extern char** environ;

namespace cbt::reader::pool {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Answer;

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The variables a worker keeps of the server's environment: what the C library, the allocator
// and the sanitizers read. The rest (the database's password among them, when the configuration
// came from the environment) stays with the server.
bool keptVariable(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH=",         "LANG=",         "TZ=",          "TMPDIR=",
                                                "MALLOC_CONF=",  "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=",
                                                // read only by the tests' lying build of the server
                                                "CBT_TEST_LIE="};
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
  clockid_t clock = 0;  // its CPU time, read by the server (valid when `clocked`)
  bool clocked = false;
  int jobs = 0;
  bool alive() const { return pid > 0; }
};

// How an exchange with a worker ended when it gave no answer: the worker ended, the deadline
// came, its CPU passed the job's allowance, the answer's frame was larger than its job can make,
// malformed, or the answer of no job in flight.
enum class Lost { None, Ended, Timeout, Cpu, TooLarge, Malformed, Unasked, Stopped };

// One exchange's bounds: the deadline, and the worker's CPU clock with the time past which the
// server ends it (when `watched`).
struct Exchange {
  Clock::time_point deadline;
  clockid_t clock = 0;
  double cpu_until = 0;
  bool watched = false;
};

// How often a job's CPU is read while the server waits on its worker (milliseconds), and what the
// server grants past the job's allowance before it ends the worker itself: the worker's own timer
// ends it at the allowance, naming its item, unless the worker lifted it.
constexpr int kCpuLook = 100;
constexpr double kCpuGrace = 0.5;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A job's number: drawn at random, so that no worker can write the answer of a job it was not given.
std::uint64_t jobNumber() {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    static std::atomic<std::uint64_t> next{static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())};
    n = next.fetch_add(0x9E3779B97F4A7C15ULL);
  }
  return n;
}

// Whether the worker's socket holds a byte now (not its end: a worker that ended closed it).
bool wrote(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

class Pool {
 public:
  explicit Pool(Settings s) : s_(std::move(s)) {
    if (s_.workers < 1) s_.workers = 1;
    if (s_.jobs_per_worker < 1) s_.jobs_per_worker = 1;
    if (s_.callers <= 0) s_.callers = std::max(32, 4 * s_.workers);
    // A place no upload or document takes: a single text's wait is only for other single texts.
    reserved_ = s_.workers > 1 ? 1 : 0;
    const int shared = s_.workers - reserved_;
    if (s_.picture_workers <= 0) s_.picture_workers = std::max(1, shared - 1);
    s_.picture_workers = std::clamp(s_.picture_workers, 1, shared);
    if (s_.picture_callers <= 0)
      s_.picture_callers = std::max(4 * s_.picture_workers, s_.callers - s_.workers - 4);
    s_.picture_callers = std::min(s_.picture_callers, s_.callers);
    if (s_.cpu_per_job.count() < 1) s_.cpu_per_job = std::chrono::seconds(1);
    // A worker's life may spend a few of the longest jobs; past that it makes way for a fresh one.
    life_cpu_ = 4 * s_.cpu_per_job + std::chrono::seconds(30);
    // Every error this program declares is constructed by now: a worker's refusal must name one.
    domain::SealErrorNames();
    resolve_worker_user();
    isolate_ = s_.one_sender_per_worker;
    fresh_target_ = s_.fresh_workers > 0 ? s_.fresh_workers : s_.workers;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reap_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0 || reap_fd_ < 0) throw domain::Failure(errnoText("parse: eventfd", errno));
    // Every place busy beside the fresh workers and those kept warm: the most processes the pool
    // runs. Without isolation a worker serves anyone, and there are as many as places.
    fresh_for_single_ = reserved_ > 0 && fresh_target_ > 1 ? 1 : 0;
    const int warm = s_.warm_workers > 0 ? s_.warm_workers : 2 * s_.workers;
    slots_.resize(static_cast<std::size_t>(isolate_ ? s_.workers + fresh_target_ + warm : s_.workers));
    ns_ = s_.namespaces;
    const int first = isolate_ ? fresh_target_ : s_.workers;
    auto startFirst = [&] {
      for (int i = 0; i < first; ++i) start(slots_[static_cast<std::size_t>(i)].w, false);
      for (int i = 0; i < first; ++i) {
        Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!ready(slot.w)) throw domain::Failure("parse: a worker ended before it read its first job");
        slot.state = State::Fresh;
      }
    };
    try {
      try {
        startFirst();
      } catch (const std::exception& e) {
        if (!ns_) throw;
        // The kernel would not make them (user namespaces turned off, a container that forbids
        // them): said once, and every worker is started as before.
        for (auto& slot : slots_) {
          retire(slot.w);
          slot.state = State::Empty;
        }
        ns_ = false;
        hai::Log(hai::Level::Warn,
                 "parse workers start without namespaces of their own (the kernel refused them): each is confined by "
                 "its system-call filter and Landlock alone",
                 {{"reason", e.what()}});
        startFirst();
      }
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
  // `written`, when given, is the file `out` is (RunInto): sealed once the answer came, before the
  // worker may take another job.
  void run(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input, int out,
           std::uint64_t fileBytes, std::chrono::seconds cpu, JobClass cls, const Sink& sink, OutputFile* written) {
    if (cpu.count() <= 0 || cpu > s_.cpu_per_job) cpu = s_.cpu_per_job;
    const std::uint64_t number = jobNumber();
    std::string job = Encoder().u64(number).str(kind).u64(static_cast<std::uint64_t>(cpu.count())).bytes();
    job.append(head);
    if (job.size() + input.size() > s_.frame_bytes)
      throw WorkerLost(Limit::Size, "parse: the job is larger than a frame may be");
    const std::uint64_t bound = detail::AnswerBoundOf(kind, JobInput{head, input, fileBytes}, s_.frame_bytes);
    // A job whose context has no deadline still ends: a worker that neither answers nor spends
    // its CPU allowance is killed after this long.
    Clock::time_point deadline = Clock::now() + 3 * cpu + std::chrono::seconds(10);
    if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();

    // Whose bytes the worker will have read: without isolation every job is nobody's.
    const std::string sender = isolate_ ? ctx.sender() : std::string();
    Slot& slot = acquire(ctx, cls, sender);
    struct Release {
      Pool& p;
      Slot& s;
      JobClass c;
      const std::string& sender;
      Clock::time_point began = Clock::now();
      ~Release() { p.release(s, c, sender, began); }
    } release{*this, slot, cls, sender};
    Worker& w = slot.w;
    if (w.alive() && ended(w)) {  // ended while idle, before the reaper saw it: not this job's doing
      const Limit l = reap(w, false);
      hai::Log(hai::Level::Warn, std::string("parse worker ended while idle (") + LimitName(l) + ")");
    } else if (w.alive() && wrote(w.fd)) {
      spoke(w, "while it had no job");
    }
    // A worker whose life's CPU could not take this job's allowance makes way for a fresh one, so
    // that its own limit (the life's, which it cannot lift) never ends an honest job.
    if (w.alive() && w.clocked && cpuSeconds(w.clock) + static_cast<double>(cpu.count()) + kCpuGrace + 1 > lifeCpu())
      reap(w, true);
    if (!w.alive()) {
      start(w, true);
      if (!ready(w)) {
        reap(w, true);
        throw domain::Failure("parse: a worker ended before it read its first job");
      }
    }
    ++w.jobs;

    Exchange x{deadline};
    if (w.clocked) {
      x.clock = w.clock;
      x.watched = true;
      x.cpu_until = cpuSeconds(w.clock) + static_cast<double>(cpu.count()) + kCpuGrace;
    }
    std::uint64_t length = 0;
    Answer status = Answer::Failed;
    Lost lost = send_job(w, job, input, out, x);
    if (lost == Lost::None) lost = read_head(w, x, number, bound, length, status);
    if (lost == Lost::None && status == Answer::Ok) {
      // Piece by piece into the sink, as the answer arrives: the server never holds it whole.
      try {
        lost = stream(w, length, x, sink);
      } catch (...) {
        reap(w, true);  // the rest of its answer is still coming: this worker cannot take a job
        throw;
      }
      if (lost == Lost::None) {
        if (written && !written->Seal()) {
          // It maps what it wrote for writing still, to change it once the server has read it.
          hai::Log(hai::Level::Warn, "parse worker ended: it kept its job's output file mapped for writing",
                   {{"kind", std::string(kind)}, {"worker", std::to_string(w.pid)}});
          reap(w, true);
          lose(kind, Limit::Crashed, std::nullopt);
        }
        after_answer(w);
        return;
      }
    }
    std::string rest;
    if (lost == Lost::None) lost = read_rest(w, length, x, rest);
    if (lost == Lost::Stopped) {
      reap(w, true);
      throw domain::Failure("parse: the workers are stopping");
    }
    if (lost == Lost::Unasked) {
      spoke(w, "in place of its job's answer");
      lose(kind, Limit::Crashed, std::nullopt);
    }
    if (lost == Lost::Malformed) {
      reap(w, true);
      throw domain::Failure("parse: the worker's answer is malformed");
    }
    if (lost != Lost::None) {
      Limit limit = reap(w, lost != Lost::Ended);
      if (lost == Lost::Timeout) limit = Limit::Deadline;
      if (lost == Lost::Cpu) limit = Limit::Cpu;
      if (lost == Lost::TooLarge) {
        limit = Limit::Size;
        hai::Log(hai::Level::Warn, "parse worker ended: its answer is larger than its job can make",
                 {{"kind", std::string(kind)}, {"bound", std::to_string(bound)}});
      }
      lose(kind, limit, std::nullopt);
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
      wellFormed = d.done();
    } catch (const domain::Failure&) {
      wellFormed = false;
    }
    if (wellFormed) switch (status) {
        case Answer::Ok: break;
        case Answer::Refused:
          after_answer(w);
          ThrowRefusal(name, text);
        case Answer::Failed:
          after_answer(w);
          throw domain::Failure(PlainText(text, "parse: the reader failed"));
        case Answer::Lost: {
          // The worker said which limit it met on which item, and ends after it.
          reap(w, false);
          const Limit l = limit <= static_cast<std::uint64_t>(Limit::Size) ? static_cast<Limit>(limit) : Limit::Crashed;
          lose(kind, l, item ? std::optional<std::size_t>(item - 1) : std::nullopt);
        }
      }
    reap(w, true);
    throw domain::Failure("parse: the worker's answer is malformed");
  }

  bool pictures_full() {
    std::lock_guard lock(mu_);
    return picture_callers_ >= s_.picture_callers ||
           picture_wait(std::nullopt) > std::chrono::duration_cast<std::chrono::milliseconds>(s_.picture_deadline);
  }

  int callers() {
    std::lock_guard lock(mu_);
    return callers_;
  }

  Counts counts() {
    std::lock_guard lock(mu_);
    Counts c;
    c.reading = reading_;
    for (const auto& slot : slots_) {
      c.fresh += slot.state == State::Fresh;
      c.warm += slot.state == State::Warm;
    }
    c.processes = alive_;
    c.spawned = spawned_;
    c.spawned_for_job = spawned_for_job_;
    c.namespaces = ns_;
    return c;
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
      return callers_ == 0 && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == State::Busy; });
    });
    lock.unlock();
    if (reaper_.joinable()) reaper_.join();
    for (auto& slot : slots_) retire(slot.w);
    relay_.stop();
  }

 private:
  // A slot holds at most one worker process. Fresh: started, has read nothing. Warm: idle, has
  // read `sender`'s bytes and serves only that sender. Busy: on a job. Dead: to be reaped by the
  // reaper (killed, or it ended while idle). Starting: the reaper reaps or starts its process.
  enum class State { Empty, Starting, Fresh, Warm, Busy, Dead };
  struct Slot {
    Worker w;
    State state = State::Empty;
    State before = State::Empty;  // what a Busy slot was, for a job that gives it back unused
    std::string sender;           // whose bytes it has read (Warm, Busy)
    Clock::time_point idle_since;
    bool ended_idle = false;      // Dead because it ended by itself while idle
  };
  struct Waiter {
    JobClass cls;
    std::string sender;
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

  // Under mu_: how long a picture that comes now would wait and be read, by the pictures inside
  // (read or waiting) and the time a picture has taken lately; a sender's picture also waits for
  // its own earlier ones. The readers ahead are taken as half done.
  std::chrono::milliseconds picture_wait(const std::optional<std::string>& sender) const {
    const double places = s_.picture_workers;
    double rounds = std::max(0.0, picture_callers_ - places + 1) / places;
    if (sender)
      if (auto it = pictures_inside_.find(*sender); it != pictures_inside_.end())
        rounds = std::max(rounds, static_cast<double>(it->second));
    return std::chrono::milliseconds(static_cast<long long>((rounds + 1) * picture_ms_));
  }

  Slot& acquire(const Context& ctx, JobClass cls, const std::string& sender) {
    std::unique_lock lock(mu_);
    if (stopping_) throw domain::Failure("parse: the workers are stopping");
    const bool picture = cls == JobClass::Picture;
    if (picture) {
      // A room's photos wait their turn within their deadline: refused only past a room that a
      // room fits in, or when the pictures ahead cannot be read before this one's deadline.
      if (picture_callers_ >= s_.picture_callers) throw Busy(kPicturesBusy, true);
      if (auto left = ctx.remaining(); left && picture_wait(sender) > *left) throw Busy(kPicturesBusy, true);
    }
    if (callers_ >= s_.callers) throw Busy();
    ++callers_;
    if (picture) {
      ++picture_callers_;
      ++pictures_inside_[sender];
    }
    Waiter me{cls, sender};
    waiting_[rank(cls)].push_back(&me);
    dispatch();
    auto done = [&] { return me.slot != nullptr || stopping_; };
    bool got = true;
    if (ctx.deadline())
      got = me.cv.wait_until(lock, *ctx.deadline(), done);
    else
      me.cv.wait(lock, done);
    if (got && me.slot && !stopping_) return *me.slot;
    // Not served in time (or the pool stops): out of the queue, and a slot given meanwhile goes
    // back as it was.
    if (me.slot) {
      me.slot->state = me.slot->before;
      leave_place(cls, sender);
    } else {
      auto& q = waiting_[rank(cls)];
      q.erase(std::find(q.begin(), q.end(), &me));
    }
    --callers_;
    if (picture) leave_room(sender);
    dispatch();
    if (stopping_) {
      cv_.notify_all();
      throw domain::Failure("parse: the workers are stopping");
    }
    throw domain::DeadlineExceeded();
  }

  // Under mu_: whether a job of this class and sender may take a place now, and the reason it
  // may not (the class's places are all taken: no later job of the class may either).
  enum class Place { Free, ClassFull, SenderReading };
  Place place_for(JobClass cls, const std::string& sender) const {
    if (reading_ >= s_.workers) return Place::ClassFull;
    if (cls == JobClass::Single) return Place::Free;
    if (shared_reading_ >= s_.workers - reserved_) return Place::ClassFull;
    if (cls == JobClass::Bulk) return Place::Free;
    if (pictures_reading_ >= s_.picture_workers) return Place::ClassFull;
    if (auto it = picture_readers_.find(sender); it != picture_readers_.end() && it->second > 0)
      return Place::SenderReading;
    return Place::Free;
  }

  // Under mu_: the idle worker a sender's job takes: its own warm one (the latest), else a fresh
  // one. As a place is kept for single texts, so is a fresh worker: a document or a picture of a
  // new sender leaves the last one to an editor's save, and waits for the next one started.
  Slot* idle_for(const std::string& sender, JobClass cls) {
    Slot *warm = nullptr, *fresh = nullptr;
    int freshCount = 0;
    for (auto& slot : slots_) {
      if (slot.state == State::Warm && slot.sender == sender && (!warm || slot.idle_since > warm->idle_since))
        warm = &slot;
      if (slot.state == State::Fresh) {
        if (!fresh) fresh = &slot;
        ++freshCount;
      }
    }
    if (warm) return warm;
    if (cls != JobClass::Single && isolate_ && freshCount <= fresh_for_single_) return nullptr;
    return fresh;
  }

  void take_place(JobClass cls, const std::string& sender) {
    ++reading_;
    if (cls != JobClass::Single) ++shared_reading_;
    if (cls == JobClass::Picture) {
      ++pictures_reading_;
      ++picture_readers_[sender];
    }
  }
  void leave_place(JobClass cls, const std::string& sender) {
    --reading_;
    if (cls != JobClass::Single) --shared_reading_;
    if (cls == JobClass::Picture) {
      --pictures_reading_;
      if (auto it = picture_readers_.find(sender); it != picture_readers_.end() && --it->second <= 0)
        picture_readers_.erase(it);
    }
  }
  void leave_room(const std::string& sender) {
    --picture_callers_;
    if (auto it = pictures_inside_.find(sender); it != pictures_inside_.end() && --it->second <= 0)
      pictures_inside_.erase(it);
  }

  // Under mu_: the waiters, by class and in order of arrival, each to a place and an idle worker
  // its sender may use. A waiter whose sender has no idle worker (the fresh ones all taken, more
  // being started) lets the next one of its class go first.
  void dispatch() {
    if (stopping_) return;
    for (auto& q : waiting_) {
      for (auto it = q.begin(); it != q.end();) {
        Waiter* next = *it;
        const Place place = place_for(next->cls, next->sender);
        if (place == Place::ClassFull) break;
        Slot* slot = place == Place::Free ? idle_for(next->sender, next->cls) : nullptr;
        if (!slot) {
          ++it;
          continue;
        }
        it = q.erase(it);
        slot->before = slot->state;
        slot->state = State::Busy;
        slot->sender = next->sender;
        take_place(next->cls, next->sender);
        next->slot = slot;
        next->cv.notify_one();
      }
    }
  }

  void release(Slot& slot, JobClass cls, const std::string& sender, Clock::time_point began) {
    std::lock_guard lock(mu_);
    leave_place(cls, sender);
    --callers_;
    if (cls == JobClass::Picture) {
      leave_room(sender);
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      picture_ms_ = 0.8 * picture_ms_ + 0.2 * took;
    }
    if (!slot.w.alive()) {
      slot.state = State::Empty;
    } else if (slot.w.jobs >= s_.jobs_per_worker) {
      slot.state = State::Dead;  // its number of jobs: the reaper ends it
      slot.ended_idle = false;
    } else {
      slot.state = State::Warm;
      slot.idle_since = Clock::now();
    }
    if (stopping_)
      cv_.notify_all();
    else
      dispatch();
    note_reaper();  // idle, dead or gone: the reaper watches it, and starts a fresh one if one is wanted
  }

  // The reaper: reaps every worker that ended while idle, ends those a job left to it (their
  // number of jobs read) and the warm ones idle past their time, and keeps the fresh workers
  // started ahead, off any job's path. It waits on the ended-descriptors of the idle workers, on
  // a note of every change of them (reap_fd_), and on the next warm worker's time.
  void reap_idle() {
    for (;;) {
      tend();
      std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {reap_fd_, POLLIN, 0}};
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        // An idle worker's end, and anything it writes: a frame nobody waits for ends it.
        for (const auto& slot : slots_)
          if (slot.state == State::Fresh || slot.state == State::Warm) {
            if (slot.w.pidfd >= 0) fds.push_back({slot.w.pidfd, POLLIN, 0});
            fds.push_back({slot.w.fd, POLLIN, 0});
          }
        timeout = next_turn();
      }
      int r;
      do r = ::poll(fds.data(), fds.size(), timeout);
      while (r < 0 && errno == EINTR);
      if (r < 0) return;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        std::uint64_t n;
        [[maybe_unused]] auto got = ::read(reap_fd_, &n, sizeof n);
      }
      std::lock_guard lock(mu_);
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A descriptor that is no longer an idle slot's (taken by a job meanwhile) is left to it.
        for (auto& slot : slots_) {
          if (slot.state != State::Fresh && slot.state != State::Warm) continue;
          if (slot.w.pidfd == fds[i].fd) {
            slot.state = State::Dead;
            slot.ended_idle = true;
          } else if (slot.w.fd == fds[i].fd) {
            // A byte is a frame written unasked; its end closes its socket too. (Neither: what was
            // seen was a job's answer, read since by that job.)
            if (wrote(slot.w.fd)) {
              slot.state = State::Dead;
              slot.ended_idle = false;
              hai::Log(hai::Level::Warn, "parse worker ended: it wrote a frame nobody waited for, while it had no job",
                       {{"worker", std::to_string(slot.w.pid)}});
            } else if (ended(slot.w)) {
              slot.state = State::Dead;
              slot.ended_idle = true;
            }
          }
        }
      }
    }
  }

  // Under mu_: milliseconds until the reaper has something to do without a note (-1: never).
  int next_turn() const {
    std::optional<Clock::time_point> at;
    if (isolate_)
      for (const auto& slot : slots_)
        if (slot.state == State::Warm && (!at || slot.idle_since + s_.warm_idle < *at)) at = slot.idle_since + s_.warm_idle;
    if (retry_at_ && (!at || *retry_at_ < *at)) at = *retry_at_;
    if (!at) return -1;
    return std::max(1, millisUntil(*at));
  }

  // One turn of the reaper: what is dead is reaped, and fresh workers are started into empty
  // slots, into dead ones, or in place of the warm worker idle longest, until the pool has its
  // fresh ones (without isolation: until every slot holds a worker).
  void tend() {
    struct Task {
      Slot* slot;
      bool start;
    };
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const auto now = Clock::now();
      if (retry_at_ && *retry_at_ <= now) retry_at_.reset();
      int fresh = 0;
      for (auto& slot : slots_) {
        if (isolate_ && slot.state == State::Warm && slot.idle_since + s_.warm_idle <= now) {
          slot.state = State::Dead;
          slot.ended_idle = false;
        }
        fresh += slot.state == State::Fresh;
      }
      // Without isolation every slot that lost its worker gets one again.
      int need = isolate_ ? fresh_target_ - fresh : static_cast<int>(slots_.size());
      if (retry_at_) need = 0;  // the last start failed: not before its retry
      auto take = [&](Slot& slot) {
        const bool start = need > 0;
        if (start) --need;
        slot.state = State::Starting;
        tasks.push_back({&slot, start});
      };
      for (auto& slot : slots_)
        if (slot.state == State::Dead) take(slot);
      for (auto& slot : slots_)
        if (slot.state == State::Empty && need > 0) take(slot);
      while (need > 0 && isolate_) {
        Slot* oldest = nullptr;
        for (auto& slot : slots_)
          if (slot.state == State::Warm && (!oldest || slot.idle_since < oldest->idle_since)) oldest = &slot;
        if (!oldest) break;
        take(*oldest);
      }
    }
    if (tasks.empty()) return;
    bool failed = false;
    for (auto& task : tasks) {
      Slot& slot = *task.slot;
      if (slot.w.alive()) {
        const bool endedIdle = slot.ended_idle;
        const Limit l = reap(slot.w, !endedIdle);
        if (endedIdle) hai::Log(hai::Level::Warn, std::string("parse worker ended while idle (") + LimitName(l) + ")");
      }
      slot.ended_idle = false;
      if (task.start && !failed && !stopping_) {
        try {
          start(slot.w, false);
        } catch (const std::exception& e) {
          hai::Log(hai::Level::Error, e.what());
          failed = true;
        }
      }
    }
    // They start side by side; each is fresh once it answers.
    for (auto& task : tasks) {
      Worker& w = task.slot->w;
      if (!w.alive() || ready(w)) continue;
      hai::Log(hai::Level::Error, "parse: a worker ended before it read its first job");
      reap(w, true);
      failed = true;
    }
    std::lock_guard lock(mu_);
    for (auto& task : tasks) {
      Slot& slot = *task.slot;
      slot.state = slot.w.alive() ? State::Fresh : State::Empty;
      slot.sender.clear();
    }
    if (failed) retry_at_ = Clock::now() + std::chrono::seconds(1);
    if (stopping_)
      cv_.notify_all();
    else
      dispatch();
  }

  // Whether a worker just started answers the pool's own job: it has finished starting.
  bool ready(Worker& w) {
    const Exchange x{Clock::now() + std::chrono::seconds(20)};
    const std::uint64_t number = jobNumber();
    const std::string job = Encoder().u64(number).str(detail::kReadyKind).u64(1).bytes();
    std::uint64_t length = 0;
    Answer status = Answer::Failed;
    Lost lost = send_job(w, job, {}, -1, x);
    if (lost == Lost::None) lost = read_head(w, x, number, detail::kAnswerHead, length, status);
    std::string rest;
    if (lost == Lost::None) lost = read_rest(w, length, x, rest);
    return lost == Lost::None && status == Answer::Ok && !wrote(w.fd);
  }

  // Starts a worker, counted; on a job's path only when the worker it was given had ended.
  void start(Worker& w, bool forJob) {
    spawn(w);
    ++alive_;
    ++spawned_;
    if (forJob) ++spawned_for_job_;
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
    env.push_back(std::string(detail::kLifeCpuVar) + "=" + std::to_string(life_cpu_.count()));
    if (!s_.landlock) env.push_back(std::string(detail::kNoLandlockVar) + "=1");
    if (ns_) env.push_back(std::string(detail::kNamespacesVar) + "=1");
    if (worker_uid_ >= 0) {
      env.push_back(std::string(detail::kUidVar) + "=" + std::to_string(worker_uid_));
      env.push_back(std::string(detail::kGidVar) + "=" + std::to_string(worker_gid_));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    if (ns_) {
      rc = detail::SpawnInNamespaces(s_.executable.c_str(), argv.data(), envp.data(), theirs, err[1], pid);
    } else {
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
      detail::WorkerDefaultSignals(defaults);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc = ::posix_spawn(&pid, s_.executable.c_str(), &fa, &attr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
    }
    ::close(theirs);
    ::close(err[1]);
    if (rc != 0) {
      ::close(ours);
      ::close(err[0]);
      throw domain::Failure(errnoText("parse: the worker could not be started", rc));
    }
    if (ns_) {
      // Its first user namespace mapped (by the server, when it is not root), then the byte that
      // lets the worker make the rest.
      const int mapped = detail::MapWorkerIds(pid);
      if (mapped != 0 || ::send(ours, "n", 1, MSG_NOSIGNAL) != 1) {
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(ours);
        ::close(err[0]);
        throw domain::Failure(errnoText("parse: the worker's namespace could not be mapped", mapped ? mapped : errno));
      }
    }
    relay_.add(pid, err[0]);
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    w.pid = pid;
    w.fd = ours;
    // (the C library's wrapper of 2.36 is declared without C linkage, hence the bare call)
    w.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (w.pidfd >= 0) ::fcntl(w.pidfd, F_SETFD, FD_CLOEXEC);
    // Its CPU clock, read by the server whatever the worker does to its own limits (a child not
    // yet reaped keeps its pid, so the clock is the worker's for its whole life).
    w.clocked = ::clock_getcpuclockid(pid, &w.clock) == 0;
    w.jobs = 0;
    note_reaper();
  }

  // A worker lost on a job (already reaped): logged, and the job refused with its limit; the
  // reaper starts the fresh worker that takes its place.
  [[noreturn]] void lose(std::string_view kind, Limit limit, std::optional<std::size_t> item) {
    hai::Log(hai::Level::Warn, "parse worker lost on a job",
             {{"kind", std::string(kind)}, {"limit", LimitName(limit)}});
    throw WorkerLost(limit, std::string("parse: the worker met its limit: ") + LimitName(limit), item);
  }

  // A worker wrote what no job in flight asked for: it is ended (its slot gets a fresh worker).
  void spoke(Worker& w, const char* when) {
    hai::Log(hai::Level::Warn, std::string("parse worker ended: it wrote a frame nobody waited for, ") + when,
             {{"worker", std::to_string(w.pid)}});
    reap(w, true);
  }

  // After a job's whole answer: anything more it wrote at once ends the worker (what it writes
  // later is seen while it is idle, by the reaper, or when its next job begins).
  void after_answer(Worker& w) {
    if (w.alive() && wrote(w.fd)) spoke(w, "after its job's answer");
  }

  // The CPU a worker may spend in its life (its hard limit, set before its filter).
  double lifeCpu() const { return static_cast<double>(life_cpu_.count()); }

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
    --alive_;
    if (w.fd >= 0) ::close(w.fd);
    note_reaper();  // before its descriptors are closed and their numbers given again
    if (w.pidfd >= 0) ::close(w.pidfd);
    w = Worker{};
    if (status < 0) return Limit::Crashed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit) return Limit::Memory;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return Limit::Cpu;
    // As the first process of its own PID namespace a worker cannot end itself by a signal: it
    // exits with the signal's number past 128 instead.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXCPU) return Limit::Cpu;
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
  Lost send_job(Worker& w, std::string_view job, std::string_view input, int out, const Exchange& x) {
    const std::string prefix = detail::LengthPrefix(job.size() + input.size());
    std::string_view first(prefix);
    if (out >= 0) {
      std::size_t sent = 0;
      if (Lost l = send_with_descriptor(w.fd, first, out, x, sent); l != Lost::None) return l;
      first.remove_prefix(sent);
    }
    for (std::string_view part : {first, job, input})
      if (Lost l = send_all(w.fd, part, x); l != Lost::None) return l;
    return Lost::None;
  }

  // Some of `bytes` (at least one) with `fd` attached to them; `sent` says how many went.
  Lost send_with_descriptor(int sock, std::string_view bytes, int fd, const Exchange& x, std::size_t& sent) {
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
        if (Lost l = wait_for(sock, POLLOUT, x); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
  }

  // The answer's length, number and status; `length` is left as what follows the status. An answer
  // larger than `bound` is refused on its length, before a byte of it is kept; one of another
  // number than `number` answers no job in flight.
  Lost read_head(Worker& w, const Exchange& x, std::uint64_t number, std::uint64_t bound, std::uint64_t& length,
                 Answer& status) {
    char head[detail::kLengthBytes + detail::kAnswerHead];
    if (Lost l = recv_all(w.fd, head, detail::kLengthBytes, x); l != Lost::None) return l;
    length = detail::ReadLength(head);
    if (length > bound) return Lost::TooLarge;
    if (length < detail::kAnswerHead) return Lost::Malformed;
    if (Lost l = recv_all(w.fd, head + detail::kLengthBytes, detail::kAnswerHead, x); l != Lost::None) return l;
    if (detail::ReadLength(head + detail::kLengthBytes) != number) return Lost::Unasked;
    status = static_cast<Answer>(detail::ReadLength(head + 2 * detail::kLengthBytes));
    length -= detail::kAnswerHead;
    // What each status may hold: an Ok answer its output, the others a few words.
    switch (status) {
      case Answer::Ok: return Lost::None;
      case Answer::Refused:
      case Answer::Failed: return length <= detail::kMostRefusalBytes ? Lost::None : Lost::Malformed;
      case Answer::Lost: return length == 2 * detail::kLengthBytes ? Lost::None : Lost::Malformed;
    }
    return Lost::Malformed;
  }

  // An Ok answer's bytes to the sink as they arrive.
  Lost stream(Worker& w, std::uint64_t length, const Exchange& x, const Sink& sink) {
    char buf[64 * 1024];
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length));
      std::size_t got = 0;
      if (Lost l = recv_some(w.fd, buf, want, x, got); l != Lost::None) return l;
      length -= got;
      sink(std::string_view(buf, got));
    }
    return Lost::None;
  }

  // Any other answer's rest, kept as it arrives: the length alone reserves nothing beyond a first piece.
  Lost read_rest(Worker& w, std::uint64_t length, const Exchange& x, std::string& out) {
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 16)));
    return stream(w, length, x, [&](std::string_view piece) { out.append(piece); });
  }

  Lost wait_for(int fd, short events, const Exchange& x) const {
    for (;;) {
      int ms = millisUntil(x.deadline);
      if (ms == 0) return Lost::Timeout;
      // A worker's CPU is read between waits: its own limit is its own to keep or lift, this is the server's.
      if (x.watched) ms = std::min(ms, kCpuLook);
      pollfd p[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
      const int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Lost::Ended;
      if (r == 0) {
        if (x.watched && cpuSeconds(x.clock) > x.cpu_until) return Lost::Cpu;
        continue;  // the wait is cut to a minute at a time: look at the deadline again
      }
      if (p[1].revents & POLLIN) return Lost::Stopped;
      return Lost::None;  // ready, or an error the next call reports
    }
  }

  Lost send_all(int fd, std::string_view bytes, const Exchange& x) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Lost l = wait_for(fd, POLLOUT, x); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
    return Lost::None;
  }

  // What is there (at least a byte, at most `size`), waiting for it within the deadline.
  Lost recv_some(int fd, char* out, std::size_t size, const Exchange& x, std::size_t& got) {
    for (;;) {
      const ssize_t n = ::recv(fd, out, size, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Lost::None;
      }
      if (n == 0) return Lost::Ended;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Lost l = wait_for(fd, POLLIN, x); l != Lost::None) return l;
        continue;
      }
      return Lost::Ended;
    }
  }

  Lost recv_all(int fd, char* out, std::size_t size, const Exchange& x) {
    for (std::size_t got = 0, piece = 0; got < size; got += piece)
      if (Lost l = recv_some(fd, out + got, size - got, x, piece); l != Lost::None) return l;
    return Lost::None;
  }

  Settings s_;
  bool isolate_ = true;
  int reserved_ = 0;       // places kept for single texts
  int fresh_target_ = 0;   // fresh workers kept started ahead
  int fresh_for_single_ = 0;  // of those, kept for single texts
  std::mutex mu_;
  std::condition_variable cv_;  // the stop's wait for jobs to end
  std::vector<Slot> slots_;
  std::deque<Waiter*> waiting_[3];  // by rank: Single, Picture, Bulk
  int callers_ = 0;
  int reading_ = 0;         // places taken
  int shared_reading_ = 0;  // of those, by Bulk and Picture jobs
  int picture_callers_ = 0;
  int pictures_reading_ = 0;
  std::map<std::string, int, std::less<>> picture_readers_;  // pictures read now, by sender
  std::map<std::string, int, std::less<>> pictures_inside_;  // pictures read or waiting, by sender
  double picture_ms_ = 2000;  // what a picture has taken lately (a phone photo's 2 s to begin with)
  std::optional<Clock::time_point> retry_at_;  // a worker failed to start: the next try
  std::atomic<int> alive_{0};  // worker processes started and not yet reaped
  std::atomic<std::uint64_t> spawned_{0}, spawned_for_job_{0};
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;  // readable once the pool stops
  int reap_fd_ = -1;  // counts changes of the workers for the reaper
  std::thread reaper_;
  detail::ErrorRelay relay_;  // before the workers are spawned, after they are reaped
  std::chrono::seconds life_cpu_{0};  // the CPU a worker may spend in its life
  bool ns_ = false;                   // workers start in namespaces of their own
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

bool RunOnWorkers(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input,
                  OutputFile* out, std::chrono::seconds cpu, JobClass cls, const Sink& sink, const std::string* file) {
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
  struct stat st {};
  const std::uint64_t fileBytes = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  util::BlockingScope waiting;
  pool->run(ctx, kind, head, input, fd >= 0 ? fd : out ? out->fd() : -1, fileBytes, cpu, cls, sink, out);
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

Counts PoolCounts() {
  auto pool = current();
  return pool ? pool->counts() : Counts{};
}

}  // namespace cbt::reader::pool
