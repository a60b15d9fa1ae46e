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

namespace cbt::parse::detail {

namespace {

struct Child {
  const char* path;
  char* const* argv;
  char* const* envp;
  int io;
  int err;
  volatile int failed;  // the errno of the step that failed, written by the child
};

// The child: it shares the server's memory until it executes the worker (the server waits,
// CLONE_VFORK), so it makes system calls alone, on a stack of its own.
int childMain(void* arg) {
  auto* c = static_cast<Child*>(arg);
  // The server's handlers would run in the child on a signal: every caught signal back to its
  // default, and those a worker must meet at their default whatever the server does with them.
  sigset_t defaults;
  WorkerDefaultSignals(defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL) || sigismember(&defaults, sig) == 1) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (::dup2(c->io, 0) < 0 || ::dup2(c->io, 1) < 0 || ::dup2(c->err, 2) < 0) {
    c->failed = errno;
    ::_exit(127);
  }
  // Nothing else the server holds reaches the worker.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    c->failed = errno;
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(unsigned long));
  ::execve(c->path, c->argv, c->envp);
  c->failed = errno;
  ::_exit(127);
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
  Child c{path, argv, envp, io, err, 0};
  // No signal reaches the child before it has put the server's handlers away.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::clone(childMain, static_cast<char*>(stack) + kStack, flags, &c);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

}  // namespace cbt::parse::detail
