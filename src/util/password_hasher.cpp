#include "util/password_hasher.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "util/blocking.hpp"
#include "util/crypto.hpp"
#include "util/parse/parse.hpp"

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
  enum class State { Running, Done, Expired, Cancelled, Failed };
  std::vector<std::string> passwords;
  std::vector<std::string> hashes;
  std::optional<Context::Clock::time_point> deadline;
  std::size_t next = 0;  // the next row a thread takes
  std::size_t done = 0;  // rows hashed
  State state = State::Running;
  std::exception_ptr error;
  std::condition_variable finished;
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

// At the pace measured so far, `ahead` rows and then this batch's end before its deadline.
bool PasswordHasher::fits(const Batch& batch, std::size_t ahead, Context::Clock::time_point now) const {
  if (!batch.deadline) return true;
  if (now >= *batch.deadline) return false;
  if (secondsPerRow_ <= 0) return true;
  const double rows = static_cast<double>(ahead + batch.passwords.size());
  const double seconds = rows * secondsPerRow_ / static_cast<double>(threads_.size());
  return now + std::chrono::duration_cast<Context::Clock::duration>(std::chrono::duration<double>(seconds)) <=
         *batch.deadline;
}

void PasswordHasher::run() {
  // Below the request threads (which run at niceness 10): on a saturated machine the exam road's
  // requests go first. A thread made at a niceness above it already keeps its own.
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, self);
  if (options_.nice > 0 && (errno != 0 || niceness < options_.nice)) setpriority(PRIO_PROCESS, self, options_.nice);
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Batch> batch = queue_.front();
    // The deadline between rows: a batch past it stops, and no row of it is hashed late. One that
    // comes to the front after its wait with too little time left for its rows at the pace
    // measured meanwhile is given up before its first row, as it would have been refused on
    // arrival: its CPU would be spent for an import that stores nothing.
    const auto now = options_.clock();
    const bool late = batch->deadline && now >= *batch->deadline;
    if (late || (batch->next == 0 && !fits(*batch, 0, now))) {
      rowsAhead_ -= batch->passwords.size() - batch->next;
      batch->next = batch->passwords.size();
      batch->state = Batch::State::Expired;
      queue_.pop_front();
      batch->finished.notify_all();
      continue;
    }
    const std::size_t row = batch->next++;
    --rowsAhead_;
    if (batch->next == batch->passwords.size()) queue_.pop_front();
    lock.unlock();
    const auto started = options_.clock();
    std::string hash;
    std::exception_ptr error;
    try {
      hash = options_.hash(batch->passwords[row]);
    } catch (...) {
      error = std::current_exception();
    }
    const double took = std::chrono::duration<double>(options_.clock() - started).count();
    lock.lock();
    ++hashed_;
    secondsPerRow_ = secondsPerRow_ <= 0 ? took : 0.8 * secondsPerRow_ + 0.2 * took;
    if (batch->state != Batch::State::Running) continue;  // given up meanwhile: the hash is dropped
    if (error) {
      batch->state = Batch::State::Failed;
      batch->error = error;
      if (batch->next < batch->passwords.size()) {
        rowsAhead_ -= batch->passwords.size() - batch->next;
        batch->next = batch->passwords.size();
        queue_.erase(std::find(queue_.begin(), queue_.end(), batch));
      }
      batch->finished.notify_all();
      continue;
    }
    batch->hashes[row] = std::move(hash);
    if (++batch->done == batch->passwords.size()) {
      batch->state = Batch::State::Done;
      batch->finished.notify_all();
    }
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
  if (admitted_ >= options_.waiting) throw parse::Busy(kHasherBusy, true);
  if (!fits(*batch, rowsAhead_, options_.clock())) throw domain::DeadlineExceeded();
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
    case Batch::State::Running:
      // The request's own deadline came first: the rows not taken yet are never hashed.
      batch->state = Batch::State::Cancelled;
      if (batch->next < batch->passwords.size()) {
        rowsAhead_ -= batch->passwords.size() - batch->next;
        batch->next = batch->passwords.size();
        queue_.erase(std::find(queue_.begin(), queue_.end(), batch));
      }
      break;
    case Batch::State::Expired:
    case Batch::State::Cancelled: break;
  }
  throw domain::DeadlineExceeded();
}

}  // namespace cbt::util
