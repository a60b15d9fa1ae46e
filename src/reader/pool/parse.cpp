#include "reader/pool/parse.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "reader/pool/frames.hpp"
#include "util/storage_path.hpp"

namespace cbt::reader::pool {

namespace {

struct Kind {
  Reader reader;
  AnswerBound bound;  // empty: the frame cap alone
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Kind, std::less<>> readers;
};

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
bool wellFormedUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool plain(std::string_view text) {
  if (text.size() > detail::kMostRefusalText || !wellFormedUtf8(text)) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '<' || ch == '>' || ch == '&') return false;
  }
  return true;
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

namespace detail {

Reader Find(std::string_view kind) {
  if (kind == kReadyKind) return [](std::string_view) { return std::string(); };
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.readers.find(kind);
  return it == r.readers.end() ? Reader{} : it->second.reader;
}

std::uint64_t AnswerBoundOf(std::string_view kind, const JobInput& job, std::uint64_t frameCap) {
  if (kind == kReadyKind) return kAnswerHead;
  AnswerBound bound;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    if (auto it = r.readers.find(kind); it != r.readers.end()) bound = it->second.bound;
  }
  // Beside what the reader makes, its answer's head, or a refusal in place of it.
  const std::uint64_t most = bound ? bound(job) : frameCap;
  const std::uint64_t floor = kAnswerHead + kMostRefusalBytes;
  return std::min(frameCap, std::max(most, most > UINT64_MAX - floor ? UINT64_MAX : most + floor));
}

// Defined with the pool: false when no pool is running (the job is then read here).
bool RunOnWorkers(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input,
                  OutputFile* out, std::chrono::seconds cpu, JobClass cls, const Sink& sink, const std::string* file);

// The descriptor of the job being read on this thread (a worker's, or one read in this process).
thread_local int t_output = -1;

void SetJobOutput(int fd) { t_output = fd; }

}  // namespace detail

void Register(std::string kind, Reader reader, AnswerBound bound) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.readers.insert_or_assign(std::move(kind), Kind{std::move(reader), std::move(bound)});
}

void Register(std::string kind, Reader reader) { Register(std::move(kind), std::move(reader), AnswerBound{}); }

void ThrowRefusal(std::string_view name, std::string_view text, const domain::DomainError* otherwise) {
  const domain::KnownError known =
      name.size() <= detail::kMostRefusalName ? domain::KnownErrorNamed(name) : domain::KnownError{};
  if (!known.name && otherwise) throw *otherwise;
  if (!known.name) throw domain::Failure("parse: the worker refused with a name the server does not know");
  throw domain::DomainError(known.name, plain(text) ? std::string(text) : std::string(known.text));
}

std::string PlainText(std::string_view text, std::string_view fallback) {
  return std::string(plain(text) ? text : fallback);
}

const char* LimitName(Limit limit) {
  switch (limit) {
    case Limit::Crashed: return "crashed";
    case Limit::Memory: return "memory";
    case Limit::Cpu: return "cpu";
    case Limit::Deadline: return "deadline";
    case Limit::Size: return "size";
  }
  return "crashed";
}

std::string Run(const Context& ctx, std::string_view kind, std::string_view input) {
  return Run(ctx, kind, input, std::chrono::seconds{0});
}

std::string Run(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu) {
  return Run(ctx, kind, input, cpu, JobClass::Bulk);
}

std::string Run(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu,
                JobClass cls) {
  std::string out;
  RunTo(ctx, kind, input, cpu, cls, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

namespace {

// The reader of a kind, for a job read in this process (no pool: the readers' unit tests and tools).
Reader localReader(std::string_view kind) {
  Reader reader = detail::Find(kind);
  if (!reader) throw domain::Failure("parse: unknown job kind " + std::string(kind));
  return reader;
}

// A job that may carry one descriptor to its worker: the file it reads (`file`, opened by the
// pool) or the file it writes (`out`). Read here without a pool, from `head` and `input` as one.
std::string runHanded(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input,
                      OutputFile* out, const std::string* file, std::chrono::seconds cpu, JobClass cls) {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  std::string answer;
  const Sink keep = [&answer](std::string_view piece) { answer.append(piece); };
  if (detail::RunOnWorkers(ctx, kind, head, input, out, cpu, cls, keep, file)) return answer;
  Reader reader = localReader(kind);
  std::string whole;
  whole.reserve(head.size() + input.size());
  whole.append(head).append(input);
  struct Restore {
    ~Restore() { detail::SetJobOutput(-1); }
  } restore;
  detail::SetJobOutput(out ? out->fd() : -1);
  answer = reader(whole);
  if (out) out->Seal();
  return answer;
}

}  // namespace

void RunTo(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu,
           JobClass cls, const Sink& sink) {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  if (detail::RunOnWorkers(ctx, kind, {}, input, nullptr, cpu, cls, sink, nullptr)) return;
  sink(localReader(kind)(input));
}

std::string RunWithFile(const Context& ctx, std::string_view kind, std::string_view input, const std::string& file,
                        std::chrono::seconds cpu, JobClass cls) {
  return runHanded(ctx, kind, {}, input, nullptr, &file, cpu, cls);
}

std::string RunInto(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input,
                    OutputFile& out, std::chrono::seconds cpu, JobClass cls) {
  return runHanded(ctx, kind, head, input, &out, nullptr, cpu, cls);
}

// ---- a job's output file ------------------------------------------------------------------------

namespace {

#ifndef MFD_NOEXEC_SEAL
constexpr unsigned kNoExecSeal = 0x0008U;  // the kernel's value, where the C library does not name it yet
#else
constexpr unsigned kNoExecSeal = MFD_NOEXEC_SEAL;
#endif

}  // namespace

OutputFile::OutputFile() {
  // Never runnable either, where the kernel can say so; an older kernel refuses the flag.
  fd_ = ::memfd_create("job-output", MFD_CLOEXEC | MFD_ALLOW_SEALING | kNoExecSeal);
  if (fd_ < 0 && errno == EINVAL) fd_ = ::memfd_create("job-output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw domain::Failure(util::ErrnoText("parse: the job's output file cannot be made", errno));
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  // Emptied and kept empty: whatever descriptor of it a worker still holds reaches no byte, and
  // the memory is given back now, not when that worker ends.
  ::fcntl(fd_, F_ADD_SEALS, F_SEAL_GROW);
  [[maybe_unused]] const int cut = ::ftruncate(fd_, 0);
  ::fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_SEAL);
  ::close(fd_);
}

bool OutputFile::Seal() {
  if (sealed_) return true;
  // Growth first, which nothing can refuse: the file is at most what it is now, whatever follows.
  if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_GROW) != 0) return false;
  // Refused (EBUSY) while any process maps it for writing.
  if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE) != 0) return false;
  sealed_ = true;
  return true;
}

std::uint64_t OutputFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string OutputFile::Read(std::uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

bool OutputFile::CopyTo(int out, std::uint64_t n) const {
  off_t at = 0;
  // In the kernel, page by page; a file system that takes no such copy gets the bytes written.
  bool kernel = true;
  char buf[64 * 1024];
  while (static_cast<std::uint64_t>(at) < n) {
    const std::uint64_t left = n - static_cast<std::uint64_t>(at);
    if (kernel) {
      const ssize_t r = ::sendfile(out, fd_, &at, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
      if (r > 0) continue;
      if (r == 0) return false;  // it ends before: cut short since it was sealed
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        kernel = false;
        continue;
      }
      throw domain::Failure(util::ErrnoText("parse: the job's output cannot be copied", errno));
    }
    const ssize_t r = ::pread(fd_, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)), at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw domain::Failure(util::ErrnoText("parse: the job's output cannot be read", errno));
    if (r == 0) return false;
    util::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(r)), "parse: the job's output cannot be copied");
    at += r;
  }
  return true;
}

int JobOutput() { return detail::t_output; }

std::uint64_t JobBudget(std::uint64_t memory_bytes) {
  return std::max<std::uint64_t>(memory_bytes / 2, memory_bytes > (192ULL << 20) ? memory_bytes - (192ULL << 20) : 0);
}

Encoder& Encoder::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  return *this;
}

Encoder& Encoder::str(std::string_view v) {
  u64(v.size());
  out_.append(v);
  return *this;
}

Encoder& Encoder::strs(const std::vector<std::string>& v) {
  u64(v.size());
  for (const auto& s : v) str(s);
  return *this;
}

std::uint64_t Decoder::u64() {
  if (in_.size() - at_ < 8) throw domain::Failure("parse: the record ends early");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
  at_ += 8;
  return v;
}

std::string Decoder::str() {
  const std::uint64_t n = u64();
  if (n > in_.size() - at_) throw domain::Failure("parse: a text runs past the record");
  std::string s(in_.substr(at_, n));
  at_ += n;
  return s;
}

std::size_t Decoder::count(std::size_t least) {
  const std::uint64_t n = u64();
  if (least == 0) least = 1;
  if (n > (in_.size() - at_) / least) throw domain::Failure("parse: a list runs past the record");
  return static_cast<std::size_t>(n);
}

std::vector<std::string> Decoder::strs() {
  const std::size_t n = count(8);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(str());
  return out;
}

}  // namespace cbt::reader::pool
