#pragma once
// What a parse worker writes on its standard error (a library's message, a sanitizer's report, its
// confinement's refusal) reaches the server's log as the worker's own lines, never through the
// server's log descriptor: each worker's standard error is a pipe that one thread of the pool
// reads, line by line, and logs through hai with the worker's pid. A worker taken over cannot forge
// a line of the server's, nor fill the log: its lines are cut to a length, and past a number of
// bytes in its life the rest is dropped.
#include <sys/types.h>

#include <memory>

namespace cbt::reader::pool::detail {

class ErrorRelay {
 public:
  static constexpr std::size_t kLineBytes = 2048;
  static constexpr std::size_t kWorkerBytes = 256 * 1024;

  ErrorRelay();
  ~ErrorRelay();
  ErrorRelay(const ErrorRelay&) = delete;
  ErrorRelay& operator=(const ErrorRelay&) = delete;

  // Takes the read end of a worker's standard error; it is closed once the worker's end closes.
  void add(pid_t pid, int fd);
  // Logs what is left to read and ends the thread.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace cbt::reader::pool::detail
