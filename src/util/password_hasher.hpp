#pragma once
// Hashing many passwords at once (an account import) on an executor of its own: a few CPU threads
// at a lower CPU priority, never more than half the cores this process may run on, so that a
// colleague's upload of a staff list can never take the threads or the cores that sign-ins and
// answer saves need. bcrypt at cost 12 takes a good fraction of a second per row, so one import's
// hashing is long CPU work, like a parse worker's job:
//
//   - a bounded waiting room: an import beyond it is refused at once (reader::pool::Busy with
//     kHasherBusy, answered as a full parse pool is: 503, Retry-After and the message);
//   - admitted within the deadline, at the pace of the machine as it is now: an import whose rows
//     cannot be hashed before its deadline, behind the rows already waiting, at the pace the
//     executor is measuring while it hashes, is refused at once, before a row of it is hashed,
//     and so is one that comes to the front of the queue with too little time left for its rows.
//     A pace measured before the executor last went idle says nothing of the machine now (the
//     minute that made it slow may be over): an import that would be refused by it is measured
//     first. Its first rows, one for each thread, are hashed as a probe, the pace is taken from
//     them alone, and the import goes on or is refused by that fresh pace. Such a refusal is
//     reader::pool::Busy with a message naming the rows and the time they need (503, Retry-After): the
//     import was not tried, and a later or smaller one may well fit;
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
  int nice = 15;     // the threads' niceness, below the request threads (0: left as it is)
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
  // hashed; reader::pool::Busy with kHasherBusy (the room is full) or with the rows and the time they
  // need (they cannot be hashed within the context's deadline at the pace of now);
  // domain::DeadlineExceeded when the deadline passed before the rows were hashed.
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
  // Whether `rows` rows end before `deadline` at the pace measured, counted from `now`.
  bool fits(const std::optional<Context::Clock::time_point>& deadline, std::size_t rows,
            Context::Clock::time_point now) const;
  // The refusal of `rows` accounts whose hashing (`hashing` rows from now, theirs and those ahead
  // of them) cannot end before `deadline`.
  std::string tooSlow(std::size_t rows, std::size_t hashing, Context::Clock::time_point deadline,
                      Context::Clock::time_point now) const;
  // Takes a batch's rows not yet taken out of the queue: no thread hashes them.
  void withdraw(const std::shared_ptr<Batch>& batch);
  // Marks the pace stale once no row is hashed or waiting.
  void noteIdle();

  HasherOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Batch>> queue_;  // admitted, in order of arrival
  std::size_t rowsAhead_ = 0;                 // rows of the queue not yet taken by a thread
  double secondsPerRow_ = 0;                  // measured pace of one row on one thread (0: none yet)
  // The pace was measured before the executor last went idle (or never): the next row hashed
  // replaces it, and it refuses nothing unmeasured.
  bool paceStale_ = true;
  std::size_t busy_ = 0;                      // rows being hashed now
  std::size_t hashed_ = 0;
  int admitted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace cbt::util
