/*
 * Copies what parse workers write to their error descriptors into the server's log, on one
 * background thread. A descriptor given to add() waits in a list under the mutex, and an eventfd
 * wakes the thread to take it. From then on the thread alone polls, reads and closes it, cutting
 * the bytes into lines. stop() has the thread read once more what is already there, then joins it.
 */
#include "reader/pool/stderr_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/hai/hai.hpp"

namespace cbt::reader::pool::detail {

namespace {

struct Source {
  pid_t pid;
  int fd;
  std::string partial;
  std::size_t seen = 0;  // bytes read in the worker's life
  bool cut = false;      // the rest of its output is dropped
};

// Only printable text reaches the log: a control character (an escape sequence, a carriage
// return that would hide what came before on a terminal) shows as '?'.
std::string printable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass unchanged, where a
  // signed char would be negative and turn into '?'.
  for (unsigned char c : line) out += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
  return out;
}

void logLine(const Source& s, std::string_view line) {
  hai::Log(hai::Level::Warn, "parse worker " + std::to_string(s.pid) + ": " + printable(line),
           {{"worker", std::to_string(s.pid)}});
}

// Whole lines out of what was read; a line longer than its bound is logged in pieces of it.
void emit(Source& s, bool end) {
  // With "ab\ncd" held, "ab" is logged and "cd" stays in partial until its newline, the length
  // bound or the end comes.
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = s.partial.find('\n', at);
    if (nl == std::string::npos) break;
    logLine(s, std::string_view(s.partial).substr(at, nl - at));
    at = nl + 1;
  }
  s.partial.erase(0, at);
  while (s.partial.size() >= ErrorRelay::kLineBytes) {
    logLine(s, std::string_view(s.partial).substr(0, ErrorRelay::kLineBytes));
    s.partial.erase(0, ErrorRelay::kLineBytes);
  }
  if (end && !s.partial.empty()) {
    logLine(s, s.partial);
    s.partial.clear();
  }
}

// Reads what is there; false once the worker's end is closed.
bool drain(Source& s) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Relies on the O_NONBLOCK set in add(); a blocking read here would hold up every other
    // worker's output.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      emit(s, true);
      return false;
    }
    s.seen += static_cast<std::size_t>(n);
    // Reading goes on after the cut, so a worker that keeps writing is not blocked by a full
    // buffer.
    if (s.cut) continue;
    s.partial.append(buf, static_cast<std::size_t>(n));
    if (s.seen > ErrorRelay::kWorkerBytes) {
      emit(s, true);
      s.cut = true;
      logLine(s, "(its further output is dropped)");
      continue;
    }
    emit(s, false);
  }
}

}  // namespace

struct ErrorRelay::State {
  std::mutex mu;
  std::vector<Source> added;  // handed over, not yet the thread's
  bool stopping = false;
  int wake = -1;
  std::thread thread;

  void run() {
    std::vector<Source> sources;
    for (;;) {
      bool stop;
      {
        // Held only to take the new sources and the flag, so add() never waits for reading or
        // logging.
        std::lock_guard lock(mu);
        for (auto& s : added) sources.push_back(std::move(s));
        added.clear();
        stop = stopping;
      }
      if (stop) {
        for (auto& s : sources) {
          drain(s);
          emit(s, true);
          ::close(s.fd);
        }
        return;
      }
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      for (const auto& s : sources) fds.push_back({s.fd, POLLIN, 0});
      const int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      if (fds[0].revents) {
        std::uint64_t n;
        // Resets the eventfd's counter, or the next poll would return at once.
        [[maybe_unused]] auto got = ::read(wake, &n, sizeof n);
      }
      std::vector<Source> kept;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        // Slot 0 is the wake descriptor, so sources[i] answers to fds[i + 1].
        if (fds[i + 1].revents == 0 || drain(sources[i])) {
          kept.push_back(std::move(sources[i]));
          continue;
        }
        ::close(sources[i].fd);
      }
      sources.swap(kept);
    }
  }
};

ErrorRelay::ErrorRelay() : st_(std::make_unique<State>()) {
  st_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st_->thread = std::thread([s = st_.get()] { s->run(); });
}

ErrorRelay::~ErrorRelay() {
  stop();
  if (st_->wake >= 0) ::close(st_->wake);
}

void ErrorRelay::add(pid_t pid, int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::lock_guard lock(st_->mu);
  // The thread may already have taken its last sources, so the descriptor, owned here since the
  // call, is closed at once.
  if (st_->stopping) {
    ::close(fd);
    return;
  }
  st_->added.push_back(Source{pid, fd, {}});
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(st_->wake, &one, sizeof one);
}

void ErrorRelay::stop() {
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(st_->wake, &one, sizeof one);
  }
  // Joined outside the lock, which the thread needs to see the flag; a second call finds nothing
  // to join.
  if (st_->thread.joinable()) st_->thread.join();
}

}  // namespace cbt::reader::pool::detail
