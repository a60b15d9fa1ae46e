#pragma once
// A fixed set of threads running posted tasks in order of arrival.
//
// Built for many short tasks posted from a few I/O threads: a post takes one short lock and, when
// a thread is idle, wakes exactly that thread with one futex call. The idle thread woken is the
// one that went idle last (its cache is warm), and a poster never waits on the pool's sleepers:
// with a condition variable, every signal and every wait also queued on the variable's own
// internal lock, and I/O threads were put to sleep inside post while requests waited on them.
//
//   util::WorkerPool pool(8);
//   pool.post([] { ... });
//   pool.stop();   // running tasks finish; waiting ones never start
//   pool.join();   // (the destructor frees the tasks that never ran)
#include <atomic>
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
  explicit WorkerPool(std::size_t threads);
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

  // Stops taking tasks: each thread ends after the task it runs.
  void stop();
  void join();
  std::size_t size() const { return threads_.size(); }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  struct Worker {
    std::atomic<int> signal{0};  // set by the poster that woke it; futex word
  };

  void push(std::unique_ptr<Task> t);
  void run(Worker& w);

  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::vector<Worker*> idle_;  // sleeping, the last to go idle at the back
  bool stopped_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace cbt::util
