#include "util/password_hasher.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>

#include "util/blocking.hpp"
#include "util/crypto.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::util {
namespace {

int allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The texts HashPassword refuses with, checked for every row before any row is hashed: a bad row
// near the end must not cost the hashing of every row before it.
void checkHashable(std::string_view password) {
  if (password.size() > kBcryptMaxPassword) throw domain::Failure("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) throw domain::Failure("bcrypt: password contains a NUL byte");
}

}  // namespace

struct PasswordHasher::Batch {
  enum class State { Running, Done, Expired, TooSlow, Cancelled, Failed };
  std::vector<std::string> passwords;
  std::vector<std::string> hashes;
  std::optional<Context::Clock::time_point> deadline;
  std::size_t next = 0;  // the next row a thread takes
  std::size_t done = 0;  // rows hashed
  // Measured before its verdict: once this many rows are taken, no thread takes another until
  // they are hashed and the pace they gave admits the rest (0: not measured).
  std::size_t probe = 0;
  State state = State::Running;
  std::exception_ptr error;
  std::string refusal;  // State::TooSlow: the rows and the time they need
  std::condition_variable finished;

  bool waitingForProbe() const { return probe != 0 && next == probe; }
};

PasswordHasher::PasswordHasher(HasherOptions options) : options_(std::move(options)) {
  if (options_.threads <= 0) options_.threads = std::max(1, allowedCpus() / 2);
  // As many imports as threads, at least two: the request threads are at least as many as the
  // cores, so that waiting imports never hold more than half of them.
  if (options_.waiting <= 0) options_.waiting = std::max(2, options_.threads);
  if (!options_.hash) options_.hash = [](std::string_view pw) { return HashPassword(pw, kBcryptAccountCost); };
  if (!options_.clock) options_.clock = [] { return Context::Clock::now(); };
  threads_.reserve(static_cast<std::size_t>(options_.threads));
  for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { run(); });
}

PasswordHasher::~PasswordHasher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<PasswordHasher> PasswordHasher::Shared() {
  static const std::shared_ptr<PasswordHasher> shared = std::make_shared<PasswordHasher>();
  return shared;
}

std::size_t PasswordHasher::Hashed() const {
  std::lock_guard lock(mu_);
  return hashed_;
}

int PasswordHasher::Admitted() const {
  std::lock_guard lock(mu_);
  return admitted_;
}

bool PasswordHasher::fits(const std::optional<Context::Clock::time_point>& deadline, std::size_t rows,
                          Context::Clock::time_point now) const {
  if (!deadline) return true;
  if (now >= *deadline) return false;
  if (secondsPerRow_ <= 0) return true;
  const double seconds = static_cast<double>(rows) * secondsPerRow_ / static_cast<double>(options_.threads);
  return now + std::chrono::duration_cast<Context::Clock::duration>(std::chrono::duration<double>(seconds)) <=
         *deadline;
}

std::string PasswordHasher::tooSlow(std::size_t rows, std::size_t hashing, Context::Clock::time_point deadline,
                                    Context::Clock::time_point now) const {
  const double need = static_cast<double>(hashing) * secondsPerRow_ / static_cast<double>(options_.threads);
  const double left = std::max(0.0, std::chrono::duration<double>(deadline - now).count());
  std::string text = std::to_string(rows) + (rows == 1 ? " account needs about " : " accounts need about ") +
                     std::to_string(std::llround(need)) + " s to store";
  if (hashing > rows)
    text += ", behind " + std::to_string(hashing - rows) + (hashing - rows == 1 ? " row" : " rows") +
            " of other imports";
  return text + ", more than the " + std::to_string(static_cast<long long>(std::floor(left))) +
         " s left of this import: try again shortly, or send fewer rows";
}

void PasswordHasher::withdraw(const std::shared_ptr<Batch>& batch) {
  if (batch->next >= batch->passwords.size()) return;
  rowsAhead_ -= batch->passwords.size() - batch->next;
  batch->next = batch->passwords.size();
  queue_.erase(std::find(queue_.begin(), queue_.end(), batch));
}

void PasswordHasher::noteIdle() {
  if (busy_ == 0 && queue_.empty()) paceStale_ = true;
}

void PasswordHasher::run() {
  // Below the request threads: on a saturated machine the exam road's requests go first. A
  // thread made at a niceness above it already keeps its own.
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, self);
  if (options_.nice > 0 && (errno != 0 || niceness < options_.nice)) setpriority(PRIO_PROCESS, self, options_.nice);
  const auto threads = static_cast<std::size_t>(options_.threads);
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !queue_.front()->waitingForProbe()); });
    if (stopping_) return;
    std::shared_ptr<Batch> batch = queue_.front();
    const auto now = options_.clock();
    // The deadline between rows: a batch past it stops, and no row of it is hashed late.
    if (batch->deadline && now >= *batch->deadline) {
      withdraw(batch);
      batch->state = Batch::State::Expired;
      batch->finished.notify_all();
      noteIdle();
      continue;
    }
    // One that comes to the front with too little time left for its rows, at the pace measured
    // meanwhile, is given up before its first row: its CPU would be spent for an import that
    // stores nothing. At a stale pace it is measured first.
    if (batch->next == 0 && !fits(batch->deadline, batch->passwords.size(), now)) {
      if (!paceStale_) {
        batch->refusal = tooSlow(batch->passwords.size(), batch->passwords.size(), *batch->deadline, now);
        withdraw(batch);
        batch->state = Batch::State::TooSlow;
        batch->finished.notify_all();
        noteIdle();
        continue;
      }
      // One row for each thread: rows enough to measure the threads side by side, and as long as
      // a single row takes. A batch of no more rows than that is its own probe.
      if (batch->passwords.size() > threads) batch->probe = threads;
    }
    const std::size_t row = batch->next++;
    --rowsAhead_;
    if (batch->next == batch->passwords.size()) queue_.pop_front();
    ++busy_;
    lock.unlock();
    const auto started = options_.clock();
    std::string hash;
    std::exception_ptr error;
    try {
      hash = options_.hash(batch->passwords[row]);
    } catch (...) {
      error = std::current_exception();
    }
    const auto ended = options_.clock();
    const double took = std::chrono::duration<double>(ended - started).count();
    lock.lock();
    --busy_;
    ++hashed_;
    // A pace measured before the executor went idle is replaced by the first row hashed after:
    // the machine it measured may have been busier or quieter than now. Rows hashed back to back
    // then move it a fifth of the way each.
    if (paceStale_ || secondsPerRow_ <= 0)
      secondsPerRow_ = took;
    else
      secondsPerRow_ = 0.8 * secondsPerRow_ + 0.2 * took;
    paceStale_ = false;
    if (batch->state != Batch::State::Running) {  // given up meanwhile: the hash is dropped
      noteIdle();
      continue;
    }
    if (error) {
      batch->state = Batch::State::Failed;
      batch->error = error;
      withdraw(batch);
      batch->finished.notify_all();
      noteIdle();
      continue;
    }
    batch->hashes[row] = std::move(hash);
    if (++batch->done == batch->passwords.size()) {
      batch->state = Batch::State::Done;
      batch->finished.notify_all();
    } else if (batch->probe != 0 && batch->done == batch->probe) {
      // The probe's verdict, at the pace its rows gave: the rest go on or none is hashed.
      batch->probe = 0;
      const std::size_t rest = batch->passwords.size() - batch->done;
      if (fits(batch->deadline, rest, ended)) {
        work_.notify_all();
      } else {
        batch->refusal = tooSlow(batch->passwords.size(), rest, *batch->deadline, ended);
        withdraw(batch);
        batch->state = Batch::State::TooSlow;
        batch->finished.notify_all();
      }
    }
    noteIdle();
  }
}

std::vector<std::string> PasswordHasher::HashAll(const Context& ctx, const std::vector<std::string>& passwords) {
  for (const auto& pw : passwords) checkHashable(pw);
  if (passwords.empty()) return {};
  auto batch = std::make_shared<Batch>();
  batch->passwords = passwords;
  batch->hashes.resize(passwords.size());
  batch->deadline = ctx.deadline();

  std::unique_lock lock(mu_);
  if (admitted_ >= options_.waiting) throw reader::pool::Busy(kHasherBusy, true);
  const auto now = options_.clock();
  if (batch->deadline && now >= *batch->deadline) throw domain::DeadlineExceeded();
  // Refused at once only by a pace the executor is measuring now; a stale one is measured first,
  // at the front of the queue.
  if (!paceStale_ && !fits(batch->deadline, rowsAhead_ + passwords.size(), now))
    throw reader::pool::Busy(tooSlow(passwords.size(), rowsAhead_ + passwords.size(), *batch->deadline, now), true);
  ++admitted_;
  struct Leave {
    int& admitted;
    ~Leave() { --admitted; }
  } leave{admitted_};
  queue_.push_back(batch);
  rowsAhead_ += passwords.size();
  work_.notify_all();

  {
    BlockingScope waiting;
    auto settled = [&] { return batch->state != Batch::State::Running; };
    if (batch->deadline)
      batch->finished.wait_until(lock, *batch->deadline, settled);
    else
      batch->finished.wait(lock, settled);
  }
  switch (batch->state) {
    case Batch::State::Done: return std::move(batch->hashes);
    case Batch::State::Failed: std::rethrow_exception(batch->error);
    case Batch::State::TooSlow: throw reader::pool::Busy(batch->refusal, true);
    case Batch::State::Running:
      // The request's own deadline came first: the rows not taken yet are never hashed.
      batch->state = Batch::State::Cancelled;
      withdraw(batch);
      // A probe's rows given up so: the threads waiting for its verdict go on with the next.
      work_.notify_all();
      noteIdle();
      break;
    case Batch::State::Expired:
    case Batch::State::Cancelled: break;
  }
  throw domain::DeadlineExceeded();
}

}  // namespace cbt::util
