#include "util/hai/hai.hpp"

#include <pthread.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::hai {
namespace {

std::atomic<int> g_fd{2};
std::atomic<bool> g_installed{false};

std::string fresh_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

// Blocking write of a whole text; a text that cannot be written is lost (EPIPE, a closed fd).
void write_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The one writer of log lines. Callers only queue (a short lock, never held across I/O); one
// thread of its own writes, so a stalled reader of the output stalls nobody else. When the queue
// is full the line is dropped and counted; the count is reported once writing goes again.
class Sink {
 public:
  static Sink& get() {
    static Sink* s = new Sink();  // never destroyed: threads may log during exit
    return *s;
  }

  void put(int fd, std::string text) {
    {
      std::lock_guard lk(mu_);
      if (bytes_ + text.size() > kMaxBytes || q_.size() >= kMaxLines) {
        ++dropped_total_;
        ++dropped_unreported_;
        return;
      }
      bytes_ += text.size();
      q_.emplace_back(fd, std::move(text));
    }
    cv_.notify_one();
  }

  bool flush(std::chrono::milliseconds max) {
    std::unique_lock lk(mu_);
    return done_cv_.wait_for(lk, max, [&] { return q_.empty() && !busy_; });
  }

  std::uint64_t dropped() const {
    std::lock_guard lk(mu_);
    return dropped_total_;
  }

 private:
  static constexpr std::size_t kMaxLines = 65536;
  static constexpr std::size_t kMaxBytes = 32u * 1024 * 1024;

  Sink() {
    start();
    // A forked child has no writer thread: it gets one of its own (death tests, spawned helpers).
    ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                     [] {
                       Sink& s = get();
                       s.mu_.unlock();
                       // The parent's writer was waiting on cv_ when the fork happened: the copied
                       // condition variables still count that waiter, which does not exist here,
                       // and the first notify would wait for it for ever. Fresh ones, then.
                       new (&s.cv_) std::condition_variable();
                       new (&s.done_cv_) std::condition_variable();
                       s.busy_ = true;
                       s.start();
                     });
  }

  void start() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::deque<std::pair<int, std::string>> batch;
    std::string joined;
    for (;;) {
      std::uint64_t lost = 0;
      {
        std::unique_lock lk(mu_);
        busy_ = false;
        done_cv_.notify_all();
        cv_.wait(lk, [&] { return !q_.empty() || dropped_unreported_ > 0; });
        batch.swap(q_);
        bytes_ = 0;
        lost = dropped_unreported_;
        dropped_unreported_ = 0;
        busy_ = true;
      }
      // Consecutive lines for one descriptor go out in one write.
      for (std::size_t i = 0; i < batch.size();) {
        int fd = batch[i].first;
        joined.clear();
        for (; i < batch.size() && batch[i].first == fd; ++i) joined += batch[i].second;
        write_fd(fd, joined);
      }
      batch.clear();
      if (lost > 0) {
        json::Writer w;
        w.begin_object();
        w.key("time").value(timeutil::rfc3339_local_ns(timeutil::now_ns()));
        w.key("level").value("WARN");
        w.key("msg").value("log lines dropped: output too slow");
        w.key("dropped").value(std::to_string(lost));
        w.end_object();
        write_fd(g_fd.load(), w.take() + "\n");
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::pair<int, std::string>> q_;
  std::size_t bytes_ = 0;
  bool busy_ = true;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
};

void write_all(std::string out) { Sink::get().put(g_fd.load(), std::move(out)); }

const char* level_name(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void line(Level level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
  json::Writer w;
  w.begin_object();
  w.key("time").value(timeutil::rfc3339_local_ns(timeutil::now_ns()));
  w.key("level").value(level_name(level));
  w.key("msg").value(msg);
  for (const auto& [k, v] : attrs) w.key(k).value(v);
  w.end_object();
  std::string out = w.take();
  out += '\n';
  write_all(std::move(out));
}

std::string trace_id(const Context& ctx) {
  return ctx.request_id().empty() ? fresh_uuid() : ctx.request_id();
}

}  // namespace

void Info(const Context& ctx, std::string_view msg) { line(Level::Info, msg, {{"TraceID", trace_id(ctx)}}); }
void Warn(const Context& ctx, std::string_view msg) { line(Level::Warn, msg, {{"TraceID", trace_id(ctx)}}); }
void Error(const Context& ctx, std::string_view tag, std::string_view msg) {
  line(Level::Error, msg, {{"TraceID", trace_id(ctx)}, {"LocID", std::string(tag)}});
}
void Log(Level level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
  line(level, msg, attrs);
}

void Plain(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (g_installed.load()) {
    line(Level::Info, text, {});
    return;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = buf;
  out.append(text);
  out += '\n';
  write_all(std::move(out));
}

void Install() { g_installed.store(true); }
bool Installed() { return g_installed.load(); }
void SetOutputFd(int fd) {
  Flush();  // lines logged so far still go where they were meant to
  g_fd.store(fd);
}

void Write(int fd, std::string text) { Sink::get().put(fd, std::move(text)); }
bool Flush(std::chrono::milliseconds max) { return Sink::get().flush(max); }
std::uint64_t Dropped() { return Sink::get().dropped(); }

}  // namespace cbt::hai
