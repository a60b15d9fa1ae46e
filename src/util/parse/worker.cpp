// The worker mode: one job at a time from standard input, its answer on standard output, under a
// memory limit set before any job is read and a CPU limit renewed for each job.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <new>

#include "util/parse/frames.hpp"

namespace cbt::parse {

namespace {

bool g_worker = false;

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

void writeAll(int fd, std::string_view bytes) {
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

// The CPU this process may still spend: what it has spent so far and the job's allowance. The
// soft limit only, so that the next job can move it on again.
void allowCpu(std::uint64_t seconds) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double used = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  rlimit lim{};
  ::getrlimit(RLIMIT_CPU, &lim);
  rlim_t soft = static_cast<rlim_t>(std::ceil(used)) + static_cast<rlim_t>(seconds);
  if (lim.rlim_max != RLIM_INFINITY && soft > lim.rlim_max) soft = lim.rlim_max;
  lim.rlim_cur = soft;
  ::setrlimit(RLIMIT_CPU, &lim);
}

// The frame's length and the answer's head; the output, if any, is written after it as it is.
std::string answerFrame(const Encoder& e, std::size_t tail = 0) {
  const std::string& head = e.bytes();
  return detail::LengthPrefix(head.size() + tail) + head;
}

}  // namespace

void* AllocateOrExit(void*, std::size_t size) {
  void* p = std::malloc(size);
  if (!p && size != 0) {
    if (g_worker) std::_Exit(kOutOfMemoryExit);
    std::abort();  // outside a worker: what the library would have done with the null pointer
  }
  return p;
}

void Deallocate(void*, void* ptr) { std::free(ptr); }

int WorkerMain() {
  g_worker = true;
  // A worker ends with the server without a death signal (which would follow the thread that
  // spawned it, not the server): the server's end of the socket closes with it, and the next
  // read here ends the loop; a job still being read ends at its CPU limit.
  const std::uint64_t memory = envNumber(detail::kMemoryVar, 0);
  const std::uint64_t frameCap = envNumber(detail::kFrameVar, 1ULL << 30);
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer's shadow memory cannot live under an address-space limit.
  if (memory > 0) {
    rlimit lim{static_cast<rlim_t>(memory), static_cast<rlim_t>(memory)};
    ::setrlimit(RLIMIT_AS, &lim);
  }
#endif
  // Answers go out on a descriptor of their own; whatever a library writes to standard output
  // lands on standard error instead of inside a frame.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return 1;
  ::dup2(2, 1);

  for (;;) {
    char head[detail::kLengthBytes];
    if (!readExact(0, head, sizeof head, true)) return 0;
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
    try {
      Decoder d(job);
      const std::string kind = d.str();
      allowCpu(d.u64());
      const Reader reader = detail::Find(kind);
      if (!reader) throw domain::Failure("parse: unknown job kind " + kind);
      output = reader(d.rest());
      job = {};
      frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::Ok)), output.size());
      ok = true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const domain::DomainError& e) {
      frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::Refused)).str(e.name()).str(e.what()));
    } catch (const std::exception& e) {
      frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::Failed)).str(e.what()));
    } catch (...) {
      frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::Failed)).str("parse: the reader failed"));
    }
    if (outOfMemory) {
      job = {};
      output = {};
      try {
        frame = answerFrame(Encoder().u64(static_cast<std::uint64_t>(detail::Answer::OutOfMemory)));
      } catch (...) {
        std::_Exit(kOutOfMemoryExit);
      }
      writeAll(out, frame);
      return 0;  // a worker that ran out is not trusted with another job
    }
    writeAll(out, frame);
    if (ok) writeAll(out, output);
  }
}

}  // namespace cbt::parse
