#include "util/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "util/hai/hai.hpp"

namespace cbt::util {
namespace {

void futex_wait(std::atomic<int>& word, int expected) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Runs fn; an exception leaving it is logged ("<what> failed: ...") and goes no further.
template <class Fn>
void logged(const char* what, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    hai::Log(hai::Level::Error, std::string(what) + " failed: " + e.what());
  } catch (...) {
    hai::Log(hai::Level::Error, std::string(what) + " failed");
  }
}


thread_local WorkerPool* t_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, int nice, std::size_t spares)
    : size_(threads == 0 ? 1 : threads), spares_(spares == 0 ? DefaultSpares(size_) : spares), nice_(nice) {
  idle_.reserve(size_ + spares_);
  parked_.reserve(spares_);
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < size_; ++i) start_thread();
  }
  watcher_ = std::thread([this] { watch(); });
}

void WorkerPool::start_thread() {
  workers_.push_back(std::make_unique<Worker>());
  ++runnable_;
  threads_.emplace_back([this, w = workers_.back().get(), first = threads_.empty()] {
    t_pool = this;
    // A floor: a thread that starts at a higher niceness (the process's own, given by its unit
    // or by nice(1)) keeps it, so that the pool never runs before the rest of the process.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, self);
    if (nice_ > 0 && errno == 0 && own < nice_ && ::setpriority(PRIO_PROCESS, self, nice_) != 0 && first)
      hai::Log(hai::Level::Warn, "worker threads keep their priority: niceness " + std::to_string(nice_) +
                                     " refused (" + std::to_string(errno) + ")");
    run(*w);
  });
}

void WorkerPool::wake(Worker& w) {
  w.signal.store(1, std::memory_order_release);
  futex_wake(w.signal);
}

WorkerPool* WorkerPool::Current() { return t_pool; }

std::size_t WorkerPool::started() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

std::size_t WorkerPool::blocked() const {
  std::lock_guard lk(mu_);
  return blocked_;
}

void WorkerPool::enter_blocking() {
  Worker* unpark = nullptr;
  {
    std::lock_guard lk(mu_);
    ++blocked_;
    --runnable_;
    if (stopped_ || runnable_ >= size_) return;
    if (!parked_.empty()) {
      unpark = parked_.back();
      parked_.pop_back();
      ++runnable_;
      // It looks at the queue first: a task waiting there is taken at once.
    } else if (threads_.size() < size_ + spares_) {
      start_thread();
    }
  }
  if (unpark) wake(*unpark);
}

void WorkerPool::leave_blocking() {
  std::lock_guard lk(mu_);
  --blocked_;
  ++runnable_;
  // One runnable thread too many: an idle one parks now (the one idle longest); otherwise the
  // next thread to finish its task parks itself.
  if (runnable_ > size_ && !idle_.empty()) {
    parked_.push_back(idle_.front());
    idle_.erase(idle_.begin());
    --runnable_;
  }
}

WorkerPool::~WorkerPool() {
  stop();
  join();
  // Tasks that never ran are freed here, on the destroying thread.
  std::deque<std::unique_ptr<Task>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(queue_);
  }
}

void WorkerPool::push(std::unique_ptr<Task> t) {
  Worker* wake = nullptr;
  bool wake_watch = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;  // t is destroyed after the lock is released
    if (t->deadline != Clock::time_point::max() && !watch_armed_) wake_watch = watch_armed_ = true;
    queue_.push_back(std::move(t));
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake) {
    wake->signal.store(1, std::memory_order_release);
    futex_wake(wake->signal);
  }
  if (wake_watch) watch_cv_.notify_one();
}

void WorkerPool::watch() {
  std::unique_lock lk(mu_);
  std::vector<std::unique_ptr<Task>> expired;
  while (!stopped_) {
    if (!watch_armed_) {
      watch_cv_.wait(lk, [this] { return stopped_ || watch_armed_; });
      continue;
    }
    watch_cv_.wait_for(lk, kWatchTick, [this] { return stopped_; });
    if (stopped_) break;
    const auto now = Clock::now();
    bool pending = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->deadline <= now) {
        expired.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        pending = pending || (*it)->deadline != Clock::time_point::max();
        ++it;
      }
    }
    // Disarmed with none left: the next post with a deadline arms it again.
    watch_armed_ = pending;
    if (expired.empty()) continue;
    lk.unlock();
    for (auto& t : expired) logged("expiring a worker task", [&] { t->expire(); });
    expired.clear();  // freed outside the lock, like a task that ran
    lk.lock();
  }
}

void WorkerPool::run(Worker& w) {
  for (;;) {
    std::unique_ptr<Task> t;
    {
      std::unique_lock lk(mu_);
      if (stopped_) return;
      if (runnable_ > size_) {  // the blocked threads are back: this one is spare
        --runnable_;
        w.signal.store(0, std::memory_order_relaxed);
        parked_.push_back(&w);
        lk.unlock();
        while (w.signal.load(std::memory_order_acquire) == 0) futex_wait(w.signal, 0);
        continue;  // woken by enter_blocking, which counted it runnable again, or by stop
      }
      if (queue_.empty()) {
        w.signal.store(0, std::memory_order_relaxed);
        idle_.push_back(&w);
        lk.unlock();
        // Woken only by the poster (or stop) that took this worker off the idle list; a spurious
        // return finds the signal still 0 and sleeps again.
        while (w.signal.load(std::memory_order_acquire) == 0) futex_wait(w.signal, 0);
        continue;
      }
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    logged("worker task", [&] { t->run(); });
  }
}

void WorkerPool::stop() {
  std::vector<Worker*> sleeping;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    sleeping.swap(idle_);
    sleeping.insert(sleeping.end(), parked_.begin(), parked_.end());
    parked_.clear();
  }
  for (Worker* w : sleeping) wake(*w);
  watch_cv_.notify_all();
}

void WorkerPool::join() {
  // No thread is started once the pool is stopped; before, one may be (a blocked thread's spare).
  std::deque<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (!stopped_) return;
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // joined from one of its own tasks: it ends after this one
    else
      t.join();
  }
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

}  // namespace cbt::util
