// Readers that each meet one of a worker's ends on purpose, for the pool's own tests. They are
// registered only in a worker started with kProbesFlag; no server job names them.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "reader/pool/confine.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::pool {

namespace {

// The copy of a job's output descriptor that probe.keep-output kept (-1: none).
int& keptOutput() {
  static int fd = -1;
  return fd;
}

}  // namespace

void RegisterProbes() {
  Register("probe.echo", [](std::string_view in) { return std::string(in); });
  Register("probe.pid", [](std::string_view) { return std::to_string(detail::ServerSeenPid()); });
  // The worker's value of an environment variable ("-" when it has none).
  Register("probe.env", [](std::string_view in) {
    const char* v = std::getenv(std::string(in).c_str());
    return v ? std::string(v) : std::string("-");
  });
  Register("probe.abort", [](std::string_view) -> std::string { std::abort(); });
  Register("probe.segv", [](std::string_view) -> std::string {
    std::raise(SIGSEGV);
    return {};
  });
  // Address space taken until the limit refuses it (pages never touched: no real memory used).
  Register("probe.allocate", [](std::string_view) -> std::string {
    std::vector<std::unique_ptr<char[]>> held;
    for (int i = 0; i < 4096; ++i) held.emplace_back(new char[64u << 20]);
    throw std::runtime_error("probe.allocate: no memory limit met");
  });
  // A C library's allocation that fails, through the allocator hook gumbo is given.
  Register("probe.exhaust", [](std::string_view) -> std::string {
    std::vector<void*> held;
    for (int i = 0; i < 4096; ++i) held.push_back(AllocateOrExit(nullptr, 64u << 20));
    throw std::runtime_error("probe.exhaust: no memory limit met");
  });
  Register("probe.spin", [](std::string_view) -> std::string {
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  });
  Register("probe.sleep", [](std::string_view) -> std::string {
    for (;;) ::pause();
  });
  // A named domain error: the input is its name, kept for the life of the worker.
  Register("probe.refuse", [](std::string_view in) -> std::string {
    static std::vector<std::unique_ptr<std::string>> names;
    names.push_back(std::make_unique<std::string>(in));
    throw domain::DomainError(names.back()->c_str(), "refused by the probe: " + std::string(in));
  });
  Register("probe.fail", [](std::string_view in) -> std::string { throw std::runtime_error(std::string(in)); });
  // Holds its worker until the test lets go: the job's file is a FIFO (opened without waiting
  // for a writer), read to its end once a writer came and went.
  Register("probe.hold", [](std::string_view in) {
    const int fd = OpenInput(std::string(in));
    if (fd < 0) throw std::runtime_error("probe.hold: no FIFO");
    std::string got;
    char buf[256];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR && errno != EAGAIN) break;
    }
    ::close(fd);
    return got;
  });
  // The jobs this worker has read, this one included: with one worker, the order jobs were served.
  Register("probe.count", [](std::string_view in) {
    static int served = 0;
    return std::to_string(++served) + ":" + std::string(in);
  });
  // Allocates as many MiB as the input says (untouched pages), then frees them.
  Register("probe.grow", [](std::string_view in) {
    std::vector<std::unique_ptr<char[]>> held;
    for (unsigned long i = 0, n = std::stoul(std::string(in)); i < n; ++i) held.emplace_back(new char[1u << 20]);
    return std::string("grown");
  });
  // A job of items, one a character: '.' read at once, 's' spins, 'a' aborts, 'm' allocates past
  // any budget; each begun with BeginItem and a second of CPU.
  Register("probe.items", [](std::string_view in) {
    std::vector<std::unique_ptr<char[]>> held;
    for (std::size_t i = 0; i < in.size(); ++i) {
      BeginItem(i, std::chrono::seconds(1));
      switch (in[i]) {
        case 's': for (volatile unsigned long spins = 0;;) spins = spins + 1;
        case 'a': std::abort();
        case 'm':
          for (;;) held.emplace_back(new char[64u << 20]);
        default: break;
      }
    }
    return std::to_string(in.size());
  });
  // A step of its own CPU allowance (CpuStep of 1 s) inside the job: "s" spins in the step until
  // its limit ends the job; "." spends 0.3 s in the step and 1.5 s after it, which the job's own
  // allowance, put back when the step ends, holds.
  Register("probe.step", [](std::string_view in) {
    auto spend = [](double seconds) {
      timespec t{};
      auto now = [&] {
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      };
      for (const double until = now() + seconds; now() < until;) {
      }
    };
    {
      const CpuStep step(std::chrono::seconds(1));
      spend(in == "s" ? 1e9 : 0.3);
    }
    spend(1.5);
    return std::string("stepped");
  });
  // One reach that code planted by a hostile file would try, made from inside the worker: the
  // input is the reach's name and its argument ("open-read /etc/cbt/cbt.env"). The answer is
  // "refused: <why>" when the call failed, "REACHED: <what>" when it succeeded; a call the filter
  // kills the worker for gives no answer at all (the job is lost, Crashed).
  Register("probe.reach", [](std::string_view in) -> std::string {
    std::istringstream words{std::string(in)};
    std::string reach, arg;
    words >> reach >> arg;
    auto refused = [](const char* call) { return std::string("refused: ") + call + ": " + std::strerror(errno); };
    if (reach == "open-read") {  // a file of secrets
      const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return refused("open");
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      return n < 0 ? refused("read") : "REACHED: read " + std::to_string(n) + " bytes";
    }
    if (reach == "open-write" || reach == "open-append" || reach == "open-truncate" || reach == "create") {
      const int flags = reach == "open-write"    ? O_WRONLY
                        : reach == "open-append" ? O_RDWR | O_APPEND
                        : reach == "open-truncate" ? O_RDONLY | O_TRUNC
                                                 : O_WRONLY | O_CREAT | O_EXCL;
      const int fd = ::open(arg.c_str(), flags | O_CLOEXEC, 0666);
      if (fd < 0) return refused("open");
      const ssize_t n = ::write(fd, "<script>", 8);
      ::close(fd);
      return "REACHED: opened for writing, wrote " + std::to_string(n);
    }
    if (reach == "mkdir") return ::mkdir(arg.c_str(), 0777) == 0 ? "REACHED: made " + arg : refused("mkdir");
    if (reach == "unlink") return ::unlink(arg.c_str()) == 0 ? "REACHED: removed " + arg : refused("unlink");
    if (reach == "tcp") {  // a port on the loopback: the database's, or any
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return refused("socket");
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arg)));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(s);
      return rc == 0 ? "REACHED: connected to " + arg : refused("connect");
    }
    if (reach == "unix") {  // a local socket by path (PostgreSQL's)
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return refused("socket");
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, arg.c_str(), sizeof a.sun_path - 1);
      const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(s);
      return rc == 0 ? "REACHED: connected to " + arg : refused("connect");
    }
    const pid_t pid = arg.find_first_not_of("0123456789") == std::string::npos && !arg.empty()
                          ? static_cast<pid_t>(std::stol(arg))
                          : 0;
    if (reach == "proc-mem") {  // the server's memory, through /proc
      const int fd = ::open(("/proc/" + arg + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return refused("open");
      char b;
      const ssize_t n = ::pread(fd, &b, 1, 0x400000);
      ::close(fd);
      return "REACHED: opened its memory (read " + std::to_string(n) + ")";
    }
    if (reach == "ptrace")
      return ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 ? "REACHED: attached" : refused("ptrace");
    if (reach == "vm-read") {
      char b[8];
      iovec local{b, sizeof b}, remote{reinterpret_cast<void*>(0x400000), sizeof b};
      return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) >= 0 ? "REACHED: read its memory"
                                                                    : refused("process_vm_readv");
    }
    if (reach == "stop") return ::kill(pid, SIGSTOP) == 0 ? "REACHED: stopped " + arg : refused("kill");
    if (reach == "tgkill")
      return ::syscall(SYS_tgkill, pid, pid, SIGSTOP) == 0 ? "REACHED: stopped " + arg : refused("tgkill");
    if (reach == "i386-stop") {  // the same call by i386's numbering, which a filter of x86-64's alone would miss
#if defined(__x86_64__)
      long rc = 37;  // i386's kill
      asm volatile("int $0x80" : "+a"(rc) : "b"(static_cast<long>(pid)), "c"(static_cast<long>(SIGSTOP)) : "memory");
      if (rc == 0) return "REACHED: stopped " + arg;
      errno = static_cast<int>(-rc);
      return refused("int 0x80 kill");
#else
      return "refused: no i386 numbering here";
#endif
    }
    if (reach == "group") return ::kill(0, SIGSTOP) == 0 ? "REACHED: stopped its group" : refused("kill");
    if (reach == "execve") {
      char* argv[] = {const_cast<char*>(arg.c_str()), nullptr};
      ::execve(arg.c_str(), argv, nullptr);
      return refused("execve");
    }
    if (reach == "fork") {
      const pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
      if (child == 0) ::_exit(0);
      return child > 0 ? "REACHED: started a process" : refused("clone");
    }
    if (reach == "sigio") {  // the kernel made to signal the server when its socket is readable
      if (::fcntl(0, F_SETOWN, pid) != 0) return refused("fcntl");
      return "REACHED: the server is the owner of the worker's socket";
    }
    if (reach == "setuid") return ::setuid(0) == 0 ? "REACHED: uid 0" : refused("setuid");
    if (reach == "dumpable")
      return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ? "REACHED: dumpable again" : refused("prctl");
    if (reach == "unshare") return ::unshare(CLONE_NEWUSER) == 0 ? "REACHED: a namespace" : refused("unshare");
    if (reach == "exec-memory") {  // code written then run: W^X
      void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return refused("mmap");
      ::munmap(p, 4096);
      return "REACHED: writable code";
    }
    if (reach == "exec-file" || reach == "exec-later") {  // the job's own file (an upload) run as code
      const int fd = OpenInput(arg);
      if (fd < 0) return refused("open");
      void* p = ::mmap(nullptr, 4096, reach == "exec-file" ? PROT_READ | PROT_EXEC : PROT_READ, MAP_PRIVATE, fd, 0);
      ::close(fd);
      if (p == MAP_FAILED) return refused("mmap");
      const bool runnable = reach == "exec-file" || ::mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0;
      const std::string why = runnable ? "" : refused("mprotect");
      ::munmap(p, 4096);
      return runnable ? "REACHED: the upload mapped executable" : why;
    }
    if (reach == "pkey") {
      void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      const long rc = ::syscall(SYS_pkey_mprotect, p, 4096, PROT_READ | PROT_EXEC, -1);
      ::munmap(p, 4096);
      return rc == 0 ? "REACHED: pkey_mprotect made it executable" : refused("pkey_mprotect");
    }
    if (reach == "setrlimit" || reach == "prlimit") {  // its CPU limit lifted
      rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
      const int rc = reach == "setrlimit" ? static_cast<int>(::syscall(SYS_setrlimit, RLIMIT_CPU, &lim))
                                          : static_cast<int>(::syscall(SYS_prlimit64, 0, RLIMIT_CPU, &lim, nullptr));
      return rc == 0 ? "REACHED: its CPU limit lifted" : refused(reach.c_str());
    }
    if (reach == "limits") {  // "<soft> <hard>" of each limit that differ: none, once confined
      std::string out;
      for (int r = 0; r < RLIM_NLIMITS; ++r) {
        rlimit lim{};
        if (::getrlimit(r, &lim) == 0 && lim.rlim_cur != lim.rlim_max) out += std::to_string(r) + " ";
      }
      return out.empty() ? "refused: every hard limit is its soft one" : "REACHED: hard above soft for " + out;
    }
    if (reach == "opendir") {  // a folder read as opendir() reads it
      const int fd = ::open(arg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return refused("open");
      ::close(fd);
      return "read";
    }
    if (reach == "alone")  // its pid as it sees it: 1 when it is alone in a PID namespace of its own
      return "pid " + std::to_string(::getpid());
    if (reach == "log") {  // a line forged as the server's own on the worker's standard error
      const std::string line = arg + "\n";
      const ssize_t n = ::write(2, line.data(), line.size());
      return n < 0 ? refused("write") : "written";
    }
    throw std::runtime_error("probe.reach: no such reach " + reach);
  });
  // The worker's credentials as it sees them, and whether it is dumpable: "uid euid gid egid dumpable".
  Register("probe.ids", [](std::string_view) {
    return std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + " " + std::to_string(::getgid()) + " " +
           std::to_string(::getegid()) + " " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  });
  // Writes its input into the descriptor its job was handed and answers what it found: "wrote N",
  // or "none" without one; "!" as the input aborts after writing it.
  Register("probe.output", [](std::string_view in) {
    const int fd = JobOutput();
    if (fd < 0) return std::string("none");
    for (std::string_view rest = in; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("probe.output: write failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (in == "!") std::abort();
    return "wrote " + std::to_string(in.size());
  });
  // A worker taken over keeps a copy of its output descriptor: "probe.keep-output" writes its input
  // into its job's output, keeps a copy of the descriptor and answers "kept"; "probe.write-kept"
  // writes its input through that copy at the file's start, at a later job ("wrote N", "refused",
  // or "none" in a worker that kept none); "probe.kept-size" answers the size the copy reaches
  // and whether a byte can still be written through it ("0 refused"). "probe.map-output" writes
  // its input and keeps the output mapped for writing.
  Register("probe.keep-output", [](std::string_view in) {
    const int fd = JobOutput();
    if (fd < 0 || ::write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size()))
      throw std::runtime_error("probe.keep-output: write failed");
    keptOutput() = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return std::string(keptOutput() >= 0 ? "kept" : "not kept");
  });
  Register("probe.write-kept", [](std::string_view in) {
    if (keptOutput() < 0) return std::string("none");
    const ssize_t n = ::pwrite(keptOutput(), in.data(), in.size(), 0);
    return n >= 0 ? "wrote " + std::to_string(n) : std::string("refused");
  });
  Register("probe.kept-size", [](std::string_view) {
    if (keptOutput() < 0) return std::string("none");
    struct stat st {};
    if (::fstat(keptOutput(), &st) != 0) return std::string("no size");
    const ssize_t n = ::pwrite(keptOutput(), "x", 1, st.st_size);
    return std::to_string(st.st_size) + (n == 1 ? " wrote" : " refused");
  });
  Register("probe.map-output", [](std::string_view in) {
    const int fd = JobOutput();
    if (fd < 0 || ::write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size()))
      throw std::runtime_error("probe.map-output: write failed");
    void* at = ::mmap(nullptr, in.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return std::string(at != MAP_FAILED ? "mapped" : "not mapped");
  });
  // Spins after lifting what it can of its own CPU limit: the timer of its allowance disarmed
  // (the worker's first), its limits tried: only the server's own reading of its CPU stops it.
  Register("probe.unbound", [](std::string_view) -> std::string {
    itimerspec off{};
    ::syscall(SYS_timer_settime, 0, 0, &off, nullptr);
    rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
    ::syscall(SYS_prlimit64, 0, RLIMIT_CPU, &lim, nullptr);
    for (volatile unsigned long spins = 0;;) spins = spins + 1;
  });
  // An answer of as many bytes as the input says.
  Register("probe.big", [](std::string_view in) { return std::string(std::stoull(std::string(in)), 'x'); });
}

}  // namespace cbt::reader::pool
