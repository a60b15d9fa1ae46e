#pragma once
// Hashing many passwords at once (an account import) on an executor of its own: a few CPU threads
// at a lower CPU priority, never more than half the cores this process may run on, so that a
// colleague's upload of a staff list can never take the threads or the cores that sign-ins and
// answer saves need. bcrypt at cost 12 takes a good fraction of a second per row, so one import's
// hashing is long CPU work, like a parse worker's job:
//
//   - a bounded waiting room: an import beyond it is refused at once (parse::Busy with
//     kHasherBusy, answered as a full parse pool is: 503, Retry-After and the message);
//   - admitted within the deadline: an import whose rows cannot be hashed before its deadline,
//     behind the rows already waiting, at the pace the executor measures, is refused at once,
//     before a row of it is hashed, and so is one that comes to the front of the queue with too
//     little time left for its rows (refused with the deadline's text);
//   - imports are served in the order they came (the first to come finishes first: sharing the
//     threads among all of them would let every one of them miss its deadline);
//   - the deadline is looked at between rows: past it the import stops and is refused with the
//     deadline's text, and a row of it is never hashed late.
//
// The caller waits inside a util::BlockingScope: it uses no CPU meanwhile.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/errors.hpp"
#include "util/context.hpp"

namespace cbt::util {

inline constexpr const char* kHasherBusy = "too many account imports are being hashed at once, try again shortly";

struct HasherOptions {
  int threads = 0;   // hashing threads; 0: half the CPUs this process may run on, at least 1
  int waiting = 0;   // imports admitted at once, hashed or waiting; 0: one for each thread, at least 2
  int nice = 15;     // the threads' niceness, above the request threads' 10 (0: left as it is)
  // Seams for the tests: the hash of one password (default HashPassword at the account cost) and
  // the clock the deadline is read on between rows (default the context's clock).
  std::function<std::string(std::string_view)> hash;
  std::function<Context::Clock::time_point()> clock;
};

class PasswordHasher {
 public:
  explicit PasswordHasher(HasherOptions options = {});
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // The hashes of every password, in order, or a refusal with none: the first password that
  // cannot be hashed (longer than 72 bytes, holding NUL) in row order, checked before any is
  // hashed; parse::Busy (kHasherBusy); domain::DeadlineExceeded when the rows cannot be or were not hashed
  // within the context's deadline.
  std::vector<std::string> HashAll(const Context& ctx, const std::vector<std::string>& passwords);

  int Threads() const { return static_cast<int>(threads_.size()); }
  // Rows hashed since the start (for the tests and the benchmark).
  std::size_t Hashed() const;
  // Imports admitted now, hashed or waiting.
  int Admitted() const;

  // The process-wide executor of the account imports.
  static std::shared_ptr<PasswordHasher> Shared();

 private:
  struct Batch;
  void run();
  bool fits(const Batch& batch, std::size_t ahead, Context::Clock::time_point now) const;

  HasherOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Batch>> queue_;  // admitted, in order of arrival
  std::size_t rowsAhead_ = 0;                 // rows of the queue not yet taken by a thread
  double secondsPerRow_ = 0;                  // measured pace of one row on one thread (0: none yet)
  std::size_t hashed_ = 0;
  int admitted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace cbt::util
