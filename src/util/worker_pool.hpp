#pragma once
// A set of threads running posted tasks in order of arrival: `threads` of them runnable at once.
//
// Built for many short tasks posted from a few I/O threads: a post takes one short lock and, when
// a thread is idle, wakes exactly that thread with one futex call. The idle thread woken is the
// one that went idle last (its cache is warm), and a poster never waits on the pool's sleepers:
// with a condition variable, every signal and every wait also queued on the variable's own
// internal lock, and I/O threads were put to sleep inside post while requests waited on them.
//
// A thread of the pool that waits inside a util::BlockingScope (a parse worker's answer, a bounded
// executor's result) is counted blocked; while it is, the pool keeps `threads` others runnable by
// waking a parked spare thread or starting one, up to `spares` of them. A thread that finds more
// than `threads` runnable once the blocked ones are back parks until it is needed again, so the
// routes that wait on nothing keep their threads however many requests wait on the workers.
//
// A task may carry a deadline for its start: one that no thread has taken by then is not run but
// expired, by the pool's watch thread, which looks at the queue a few times a second while it
// holds such tasks. Posting one costs no timer and no extra wake-up.
//
//   util::WorkerPool pool(8);
//   pool.post([] { ... });
//   pool.post_until(deadline, [] { ... }, [] { /* nobody took it in time */ });
//   pool.stop();   // running tasks finish; waiting ones never start
//   pool.join();   // (the destructor frees the tasks that never ran)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace cbt::util {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the watch thread looks for expired tasks while some may be queued.
  static constexpr std::chrono::milliseconds kWatchTick{20};

  // nice: the least scheduling niceness of the pool's threads, an absolute value (0: the
  // process's own). A thread that starts higher (the process started at a niceness above it)
  // keeps its own: the pool is never raised above the rest of the process. Linux keeps it per
  // thread; a value the process may not take is logged and left.
  // spares: the most threads kept beside `threads` for those blocked (0: DefaultSpares).
  explicit WorkerPool(std::size_t threads, int nice = 0, std::size_t spares = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a pool thread; dropped (destroyed unrun) once the pool is stopped. An exception
  // leaving fn is logged and the thread goes on.
  template <class Fn>
  void post(Fn&& fn) {
    struct Of final : Task {
      std::decay_t<Fn> fn;
      explicit Of(Fn&& f) : fn(std::forward<Fn>(f)) {}
      void run() override { fn(); }
    };
    push(std::make_unique<Of>(std::forward<Fn>(fn)));
  }

  // Runs fn on a pool thread if one takes it before `deadline`; otherwise calls expired() on the
  // watch thread (within about kWatchTick of the deadline) and never fn. Exactly one of the two
  // is called, unless the pool stops first: then neither. An exception leaving expired() is logged.
  template <class Fn, class Expired>
  void post_until(Clock::time_point deadline, Fn&& fn, Expired&& expired) {
    struct Of final : Task {
      std::decay_t<Fn> fn;
      std::decay_t<Expired> ex;
      Of(Fn&& f, Expired&& e) : fn(std::forward<Fn>(f)), ex(std::forward<Expired>(e)) {}
      void run() override { fn(); }
      void expire() override { ex(); }
    };
    auto t = std::make_unique<Of>(std::forward<Fn>(fn), std::forward<Expired>(expired));
    t->deadline = deadline;
    push(std::move(t));
  }

  // Stops taking tasks: each thread ends after the task it runs.
  void stop();
  void join();
  std::size_t size() const { return size_; }
  // The spare threads a pool of `threads` keeps by default: the room for requests that wait (a
  // room's burst of photos waiting for the parse workers among them, on few request threads too).
  static std::size_t DefaultSpares(std::size_t threads) { return std::max<std::size_t>(64, 4 * threads); }
  // Threads started so far (the spares among them), and those blocked now.
  std::size_t started() const;
  std::size_t blocked() const;

  // For util::BlockingScope: the pool of the calling thread (nullptr outside every pool), and
  // the calling thread's entry to and exit from a blocking stretch.
  static WorkerPool* Current();
  void enter_blocking();
  void leave_blocking();

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
    virtual void expire() {}
    Clock::time_point deadline = Clock::time_point::max();
  };
  struct Worker {
    std::atomic<int> signal{0};  // set by the poster that woke it; futex word
  };

  void push(std::unique_ptr<Task> t);
  void run(Worker& w);
  void watch();
  void start_thread();  // under mu_
  static void wake(Worker& w);

  std::size_t size_ = 1;
  std::size_t spares_ = 0;
  int nice_ = 0;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::vector<Worker*> idle_;  // sleeping, the last to go idle at the back
  std::vector<Worker*> parked_;  // sleeping until a blocked thread needs them (not given tasks)
  std::size_t runnable_ = 0;     // threads neither blocked nor parked
  std::size_t blocked_ = 0;
  bool stopped_ = false;
  std::deque<std::unique_ptr<Worker>> workers_;
  std::deque<std::thread> threads_;
  // The watch thread ticks while tasks with a deadline may be queued ("armed") and sleeps
  // otherwise; only the post that arms it wakes it.
  std::condition_variable watch_cv_;
  bool watch_armed_ = false;
  std::thread watcher_;
};

}  // namespace cbt::util
