#include "reader/pool/spawn.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

namespace cbt::reader::pool::detail {

namespace {

struct Child {
  const char* path;
  char* const* argv;
  char* const* envp;
  int io;
  int err;
  unsigned long defaults;  // the signals set to their default, bit (signal - 1)
  volatile int failed;     // the errno of the step that failed, written by the child
};

// The kernel's form of a signal's action (rt_sigaction), which the child reads and sets itself.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The child: it shares the server's memory until it executes the worker (the server waits,
// CLONE_VFORK), so it makes raw system calls alone (no library function, none a sanitizer wraps),
// on a stack of its own.
int childMain(void* arg) {
  auto* c = static_cast<Child*>(arg);
  // The server's handlers would run in the child on a signal: every caught signal back to its
  // default, and those a worker must meet at their default whatever the server does with them.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelAction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(unsigned long)) != 0) continue;
    const bool caught = old.handler != SIG_IGN && old.handler != SIG_DFL;
    if (caught || (c->defaults >> (sig - 1)) & 1UL) {
      KernelAction dfl{};
      dfl.handler = SIG_DFL;
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    }
  }
  if (::syscall(SYS_dup3, c->io, 0, 0) < 0 || ::syscall(SYS_dup3, c->io, 1, 0) < 0 ||
      ::syscall(SYS_dup3, c->err, 2, 0) < 0) {
    c->failed = errno;
    ::syscall(SYS_exit, 127);
  }
  // Nothing else the server holds reaches the worker.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    c->failed = errno;
    ::syscall(SYS_exit, 127);
  }
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, c->path, c->argv, c->envp);
  c->failed = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

int writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int e = errno;
  ::close(fd);
  return n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? e : EIO);
}

}  // namespace

void WorkerDefaultSignals(sigset_t& set) {
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGXCPU, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
}

int SpawnInNamespaces(const char* path, char* const* argv, char* const* envp, int io, int err, pid_t& pid) {
  // Root makes a PID namespace as it is; any other uid only inside a user namespace of its own.
  int flags = CLONE_VM | CLONE_VFORK | CLONE_NEWPID | SIGCHLD;
  if (::geteuid() != 0) flags |= CLONE_NEWUSER;
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  sigset_t defaults;
  WorkerDefaultSignals(defaults);
  unsigned long bits = 0;
  for (int sig = 1; sig < 65; ++sig)
    if (sigismember(&defaults, sig) == 1) bits |= 1UL << (sig - 1);
  Child c{path, argv, envp, io, err, bits, 0};
  // No signal reaches the child before it has put the server's handlers away.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::clone(childMain, static_cast<char*>(stack) + kStack, flags, &c);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child ran on this stack in the server's own address space: under the address sanitizer
  // the marks of its frames would outlive the mapping and make whatever is mapped here next (a
  // picture read back) look like a stack overflow.
#ifdef __SANITIZE_ADDRESS__
  ASAN_UNPOISON_MEMORY_REGION(stack, kStack);
#endif
  ::munmap(stack, kStack);
  if (pid < 0) return cloneErr;
  if (c.failed != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return c.failed;
  }
  return 0;
}

int MapWorkerIds(pid_t pid) {
  if (::geteuid() == 0) return 0;
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  if (int e = writeFile(proc + "setgroups", "deny")) return e;
  if (int e = writeFile(proc + "uid_map", uid + " " + uid + " 1")) return e;
  return writeFile(proc + "gid_map", gid + " " + gid + " 1");
}

}  // namespace cbt::reader::pool::detail
