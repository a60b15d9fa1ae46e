// The worker mode: one job at a time from standard input, its answer on standard output, under a
// memory limit set before any job is read and a CPU limit renewed for each job.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <new>

#include <malloc.h>
#include <sys/resource.h>

#include "reader/pool/confine.hpp"
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include "reader/pool/frames.hpp"

namespace cbt::reader::pool {

namespace {

bool g_worker = false;

// What a job has allocated, counted where it is allocated (operator new below, and the C
// libraries' hook AllocateOrExit), against a budget of its own: the verdict of a job that
// allocates much then depends on what it allocates, not on where the address-space limit falls
// among the worker's own mappings. Counting starts with the worker loop; 0 budget: none.
std::atomic<std::int64_t> g_live{0};
std::int64_t g_base = 0;
std::int64_t g_budget = 0;

// Where the worker is, for a limit met where no answer can be built: the descriptor answers go
// out on, whether a job is being read and its answer not yet begun, and its current item + 1.
int g_out = -1;
volatile std::sig_atomic_t g_in_job = 0;
volatile std::sig_atomic_t g_item = 0;
std::uint64_t g_job_cpu = 0;
// The number of the job being read, which every answer carries.
volatile std::uint64_t g_job_number = 0;
// The job's CPU allowance is kept by a timer of the process's CPU clock (SIGXCPU when it runs
// out), armed for each job, item and step: the worker's own CPU limit is its life's, soft and hard
// alike, and the server reads the worker's CPU itself.
timer_t g_cpu_timer{};
bool g_cpu_timed = false;
detail::FrameWriter g_frame_writer = nullptr;
// The file the server handed with the current job (-1: none), closed when the job ends.
int g_job_file = -1;

// The fixed-size Lost answer, written with nothing but write(2): from a signal handler and from
// an allocator that must not allocate.
void answerLost(Limit limit) {
  if (!g_in_job || g_out < 0) return;
  g_in_job = 0;
  char frame[5 * detail::kLengthBytes];
  const std::uint64_t words[5] = {4 * detail::kLengthBytes, g_job_number, static_cast<std::uint64_t>(detail::Answer::Lost),
                                  static_cast<std::uint64_t>(limit), static_cast<std::uint64_t>(g_item)};
  for (std::size_t w = 0; w < 5; ++w)
    for (std::size_t i = 0; i < detail::kLengthBytes; ++i)
      frame[w * detail::kLengthBytes + i] = static_cast<char>((words[w] >> (8 * i)) & 0xFF);
  std::size_t at = 0;
  while (at < sizeof frame) {
    const ssize_t n = ::write(g_out, frame + at, sizeof frame - at);
    if (n > 0) at += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
}

[[noreturn]] void overBudget() {
  answerLost(Limit::Memory);
  std::_Exit(kOutOfMemoryExit);
}

// Counts an allocation made; past the budget the job ends as Memory, at the same point for the
// same job every time.
void* counted(void* p) {
  if (!p || g_budget == 0) return p;
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  if (live - g_base > g_budget) overBudget();
  return p;
}

void uncounted(void* p) {
  if (!p || g_budget == 0) return;
  g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
}

// A limit met on a signal (the CPU's, a crash): named with the item, then the signal's own end.
void onFatalSignal(int sig) {
  answerLost(sig == SIGXCPU ? Limit::Cpu : Limit::Crashed);
  std::signal(sig, SIG_DFL);
  ::raise(sig);
  // The first process of a PID namespace ignores its own signals of default action: it exits
  // with the signal's number past 128, which the pool reads as that signal.
  std::_Exit(128 + sig);
}

void installSignalHandlers() {
  // A stack of its own, so that a stack overflow is named too.
  static char altStack[64 * 1024];
  stack_t st{};
  st.ss_sp = altStack;
  st.ss_size = sizeof altStack;
  ::sigaltstack(&st, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGXCPU, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return errno == 0 && end && *end == '\0' ? n : fallback;
}

// False at the end of the input before the first byte; a frame cut short ends the worker.
bool readExact(int fd, char* out, std::size_t size, bool atBoundary) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && got == 0 && atBoundary) return false;
    std::_Exit(1);  // the server is gone, or spoke out of turn
  }
  return true;
}

// A frame's length, and the descriptor that came with it (-1 for none): read with recvmsg, since
// a descriptor sent with bytes that a plain read takes is dropped. False at the end of the input
// before the first byte; a length cut short ends the worker.
bool readLength(int fd, char* out, int& handed) {
  handed = -1;
  std::size_t got = 0;
  while (got < detail::kLengthBytes) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{out + got, detail::kLengthBytes - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fdIn = -1;
          std::memcpy(&fdIn, CMSG_DATA(c) + i * sizeof(int), sizeof fdIn);
          if (handed < 0) handed = fdIn;
          else ::close(fdIn);  // one descriptor a job: any other is not kept
        }
      }
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 && got == 0 && handed < 0) return false;
    std::_Exit(1);  // the server is gone, or spoke out of turn
  }
  return true;
}

timespec cpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t;
}

timespec plusSeconds(timespec t, std::uint64_t seconds) {
  t.tv_sec += static_cast<time_t>(std::min<std::uint64_t>(seconds, 1u << 30));
  return t;
}

// Arms the allowance's timer to run out at `at` on the process's CPU clock (absolute).
void armCpu(const timespec& at) {
  if (!g_cpu_timed) return;
  itimerspec it{};
  it.it_value = at;
  if (it.it_value.tv_sec == 0 && it.it_value.tv_nsec == 0) it.it_value.tv_nsec = 1;  // 0 would disarm it
  ::timer_settime(g_cpu_timer, TIMER_ABSTIME, &it, nullptr);
}

// The CPU this process may still spend: the job's (or item's) allowance from now.
void allowCpu(std::uint64_t seconds) { armCpu(plusSeconds(cpuNow(), seconds)); }

// The frame's length, the job's number and the answer's head; the output, if any, is written
// after it as it is.
std::string answerFrame(const Encoder& e, std::size_t tail = 0) {
  const std::string& head = e.bytes();
  return detail::LengthPrefix(detail::kLengthBytes + head.size() + tail) + Encoder().u64(g_job_number).bytes() + head;
}

// Every limit's hard value down to its soft one, the CPU's to the life's: once confined, no call
// lifts one (setrlimit is refused by the filter, and a lowered hard limit is never raised by a
// process without privilege).
void holdLimits(std::uint64_t lifeCpu) {
  for (int r = 0; r < RLIM_NLIMITS; ++r) {
    rlimit lim{};
    if (::getrlimit(r, &lim) != 0) continue;
    if (r == RLIMIT_CPU && lifeCpu > 0) lim.rlim_cur = static_cast<rlim_t>(lifeCpu);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur > lim.rlim_max) lim.rlim_cur = lim.rlim_max;
    lim.rlim_max = lim.rlim_cur;
    ::setrlimit(r, &lim);
  }
}

}  // namespace

void* AllocateOrExit(void*, std::size_t size) {
  void* p = std::malloc(size);
  if (!p && size != 0) {
    if (g_worker) overBudget();
    std::abort();  // outside a worker: what the library would have done with the null pointer
  }
  return counted(p);
}

void Deallocate(void*, void* ptr) {
  uncounted(ptr);
  std::free(ptr);
}

int OpenInput(const std::string& path) {
  if (!g_worker || g_job_file < 0) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  const int fd = ::fcntl(g_job_file, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::uint64_t InputSize(const std::string& path) {
  const int fd = OpenInput(path);
  if (fd < 0) return 0;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  return ok && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

namespace detail {

void SetFrameWriter(FrameWriter writer) { g_frame_writer = writer; }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::_Exit(1);
  }
}

}  // namespace detail

void BeginItem(std::size_t index, std::chrono::seconds cpu) {
  if (!g_worker) return;
  g_item = static_cast<std::sig_atomic_t>(index + 1);
  g_base = g_live.load(std::memory_order_relaxed);
  if (cpu.count() > 0) allowCpu(std::min<std::uint64_t>(static_cast<std::uint64_t>(cpu.count()), g_job_cpu));
}

CpuStep::CpuStep(std::chrono::seconds cpu) {
  if (!g_worker || cpu.count() <= 0 || !g_cpu_timed) return;
  itimerspec left{};
  if (::timer_gettime(g_cpu_timer, &left) != 0 || (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0)) return;
  const timespec now = cpuNow();
  const double nowS = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  const double leftS = static_cast<double>(left.it_value.tv_sec) + static_cast<double>(left.it_value.tv_nsec) / 1e9;
  if (static_cast<double>(cpu.count()) >= leftS) return;  // the job's own runs out first
  // The allowance's end, kept as nanoseconds of the CPU clock, is put back when the step ends.
  saved_ = static_cast<std::uint64_t>((nowS + leftS) * 1e9);
  armCpu(plusSeconds(now, static_cast<std::uint64_t>(cpu.count())));
}

CpuStep::~CpuStep() {
  if (saved_ == 0) return;
  timespec at{};
  at.tv_sec = static_cast<time_t>(saved_ / 1'000'000'000ULL);
  at.tv_nsec = static_cast<long>(saved_ % 1'000'000'000ULL);
  armCpu(at);
}

int WorkerMain(const std::function<void()>& prepare) {
  g_worker = true;
  // A worker ends with the server without a death signal (which would follow the thread that
  // spawned it, not the server): the server's end of the socket closes with it, and the next
  // read here ends the loop; a job still being read ends at its CPU limit.
  const std::uint64_t memory = envNumber(detail::kMemoryVar, 0);
  const std::uint64_t frameCap = envNumber(detail::kFrameVar, 1ULL << 30);
  const std::uint64_t lifeCpu = envNumber(detail::kLifeCpuVar, 0);
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer's shadow memory cannot live under an address-space limit.
  if (memory > 0) {
    rlimit lim{static_cast<rlim_t>(memory), static_cast<rlim_t>(memory)};
    ::setrlimit(RLIMIT_AS, &lim);
  }
#endif
  // Below the request threads, so that the exam road keeps its CPU while workers read.
  if (const auto nice = envNumber(detail::kNiceVar, 0); nice > 0 && nice <= 19)
    ::setpriority(PRIO_PROCESS, 0, static_cast<int>(nice));
  // Answers go out on a descriptor of their own; whatever a library writes to standard output
  // lands on standard error instead of inside a frame.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return 1;
  ::dup2(2, 1);
  g_out = out;
  installSignalHandlers();
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGXCPU;
  g_cpu_timed = ::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &g_cpu_timer) == 0;
  // What the readers load from disk is loaded now; then the worker gives up every reach it has
  // no need of, before a byte of a job is read.
  try {
    if (prepare) prepare();
#ifdef __SANITIZE_ADDRESS__
    // The leak check at the end stops the world with a tracer process the filter would kill: it
    // runs now, once, over what start-up left.
    __lsan_do_leak_check();
#endif
    detail::Confinement c;
    c.uid = static_cast<long>(envNumber(detail::kUidVar, static_cast<std::uint64_t>(-1)));
    c.gid = static_cast<long>(envNumber(detail::kGidVar, static_cast<std::uint64_t>(-1)));
    c.landlock = envNumber(detail::kNoLandlockVar, 0) == 0;
    c.namespaces = envNumber(detail::kNamespacesVar, 0) != 0;
    // A file a job is handed to write (pool::RunInto) is the server's memory: no job, nor a
    // descriptor of it kept past its job, writes more into it than a frame may hold. A write past
    // that fails (EFBIG), and the job says so, rather than ending the worker.
    {
      rlimit lim{static_cast<rlim_t>(frameCap), static_cast<rlim_t>(frameCap)};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      std::signal(SIGXFSZ, SIG_IGN);
    }
    holdLimits(lifeCpu);
    detail::Confine(c);
  } catch (const std::exception& e) {
    const std::string line = std::string(e.what()) + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    return 1;
  }
  if (memory > 0) g_budget = static_cast<std::int64_t>(JobBudget(memory));

  for (;;) {
    char head[detail::kLengthBytes];
    int handed = -1;
    if (!readLength(0, head, handed)) return 0;
    const std::uint64_t length = detail::ReadLength(head);
    if (length > frameCap) return 1;
    std::string job;
    {
      char buf[64 * 1024];
      job.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
      while (job.size() < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length - job.size()));
        readExact(0, buf, want, false);
        job.append(buf, want);
      }
    }
    std::string frame, output;
    bool ok = false, outOfMemory = false;
    g_item = 0;
    g_base = g_live.load(std::memory_order_relaxed);
    g_in_job = 1;
    std::string kind;
    try {
      Decoder d(job);
      g_job_number = d.u64();
      kind = d.str();
      g_job_cpu = d.u64();
      allowCpu(g_job_cpu);
      const Reader reader = detail::Find(kind);
      if (!reader) throw domain::Failure("parse: unknown job kind " + kind);
      // The one descriptor a job may carry is its input file (OpenInput) or its output (JobOutput),
      // as its kind reads it.
      g_job_file = handed;
      detail::SetJobOutput(handed);
      output = reader(d.rest());
      job = {};
      frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::Ok)), output.size());
      ok = true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const domain::DomainError& e) {
      frame = answerFrame(Encoder()
                              .u64(static_cast<std::uint64_t>(detail::Answer::Refused))
                              .str(std::string_view(e.name()).substr(0, detail::kMostRefusalName))
                              .str(std::string_view(e.what()).substr(0, detail::kMostRefusalText)));
    } catch (const std::exception& e) {
      frame = answerFrame(Encoder()
                              .u64(static_cast<std::uint64_t>(detail::Answer::Failed))
                              .str(std::string_view(e.what()).substr(0, detail::kMostRefusalText)));
    } catch (...) {
      frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::Failed)).str("parse: the reader failed"));
    }
    // The job's output descriptor is the server's again before the answer tells it the job ended.
    detail::SetJobOutput(-1);
    g_job_file = -1;
    if (handed >= 0) ::close(handed);
    if (outOfMemory) {
      answerLost(Limit::Memory);
      return 0;  // a worker that ran out is not trusted with another job
    }
    g_in_job = 0;  // the answer begins: a limit met now can no longer be told in a frame
    if (g_frame_writer) {
      g_frame_writer(detail::AnswerOut{out, g_job_number, kind, frame, ok ? std::string_view(output) : std::string_view()});
      continue;
    }
    detail::WriteAll(out, frame);
    if (ok) detail::WriteAll(out, output);
  }
}

}  // namespace cbt::reader::pool

// Every allocation of the binary goes through these; outside a worker they count nothing. (The
// address sanitizer's own allocator is left alone: its builds have no budget.)
#ifndef __SANITIZE_ADDRESS__
namespace {
void* newOrThrow(std::size_t n) {
  if (void* p = cbt::reader::pool::counted(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
void* newAligned(std::size_t n, std::align_val_t al) {
  std::size_t a = static_cast<std::size_t>(al);
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (::posix_memalign(&p, a, n ? n : 1) != 0) throw std::bad_alloc();
  return cbt::reader::pool::counted(p);
}
void release(void* p) noexcept {
  cbt::reader::pool::uncounted(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return newOrThrow(n); }
void* operator new[](std::size_t n) { return newOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return newOrThrow(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return newOrThrow(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return newAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return newAligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif
