// The worker's confinement, taken once it has loaded what its readers need and before its first
// job. Order matters: credentials first (a process that is no longer root can change none), then
// no new privileges (which Landlock and seccomp need of an unprivileged process), not dumpable
// (setresuid resets it), Landlock, and the filter last, so that the calls above are still allowed.
#include "reader/pool/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <string>

namespace cbt::reader::pool::detail {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error("parse worker confinement: " + what + ": " + std::strerror(err));
}

// ---- credentials ----------------------------------------------------------------------------------

bool dropCredentials(const Confinement& c) {
  if (::geteuid() != 0 && ::getuid() != 0) return false;  // a service user stays itself
  if (c.uid <= 0 || c.gid <= 0) throw std::runtime_error("parse worker confinement: started as root without a uid to take");
  if (::setgroups(0, nullptr) != 0) fail("setgroups", errno);
  if (::setresgid(static_cast<gid_t>(c.gid), static_cast<gid_t>(c.gid), static_cast<gid_t>(c.gid)) != 0)
    fail("setresgid", errno);
  if (::setresuid(static_cast<uid_t>(c.uid), static_cast<uid_t>(c.uid), static_cast<uid_t>(c.uid)) != 0)
    fail("setresuid", errno);
  // Never back: a process that can become root again was not dropped.
  if (::setuid(0) == 0 || ::geteuid() == 0 || ::getegid() == 0)
    throw std::runtime_error("parse worker confinement: root could be taken back");
  return true;
}

// ---- Landlock ------------------------------------------------------------------------------------
// Debian 12's kernel headers stop at the first ABIs; the later rights are defined here by their
// numbers, and the attribute struct is the kernel's full one, passed at the size the ABI knows.

constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct PathBeneath {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

// What the readers open at job time, read-only: the fonts libwmf draws a metafile's text with
// (FreeType opens a font when a text first names it) and the font maps it looks them up in, and
// glibc's character-set converters (libemf2svg's iconv). Without Landlock these opens are refused
// with every other: a WMF picture whose text needs a font is then refused as unreadable.
constexpr const char* kReadable[] = {
    "/usr/share/fonts",
    "/usr/share/libwmf",
    "/usr/share/X11/fonts",
    "/usr/share/ghostscript",
    "/var/lib/ghostscript/fonts",
    "/usr/lib/x86_64-linux-gnu/gconv",
};

int landlockAbi() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Returns the ABI applied; 0 where the kernel offers none or refuses a step of it (Landlock
// turned off at boot, a rule it cannot take): the filter then refuses every open.
int restrictFiles() {
  const int abi = landlockAbi();
  if (abi < 1) return 0;
  RulesetAttr attr{};
  attr.handled_access_fs = kFsAbi1;
  if (abi >= 2) attr.handled_access_fs |= kFsRefer;
  if (abi >= 3) attr.handled_access_fs |= kFsTruncate;
  if (abi >= 5) attr.handled_access_fs |= kFsIoctlDev;
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;  // no rule: no TCP port at all
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;  // no signal to a process outside the worker
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return 0;
  for (const char* dir : kReadable) {
    const int fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // not installed here: nothing to allow
    PathBeneath rule{(kFsReadFile | kFsReadDir) & attr.handled_access_fs, fd};
    const long r = ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int err = errno;
    ::close(fd);
    if (r != 0 && err != ENOENT) {
      ::close(ruleset);
      return 0;
    }
  }
  const long r = ::syscall(__NR_landlock_restrict_self, ruleset, 0);
  ::close(ruleset);
  return r == 0 ? abi : 0;
}

// ---- namespaces ------------------------------------------------------------------------------------
// A worker the pool started in a PID namespace of its own (and, for a server that is not root, in
// the user namespace that let it make one, which the server maps once the worker runs) makes the
// rest itself: a user namespace in which it holds its own uid and gid alone, and in it a mount, a
// network and an IPC namespace. Its root becomes an empty tmpfs that shows the readers' folders,
// read-only, and nothing else (no /proc, no /dev, no storage folder); its network namespace has no
// interface but a loopback that is down. Then its capabilities in its namespace are dropped.

// The worker's own folder of /proc, opened before its root's folders may be covered.
int g_proc_self = -1;

void writeProcFile(const char* path, const std::string& text) {
  const int fd = ::openat(g_proc_self, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("open ") + path, errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) fail(std::string("write ") + path, n < 0 ? err : EIO);
}

// mkdir -p, below a root that the worker itself just mounted.
void makeDirs(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + part, errno);
  }
}

// Where pivot_root is refused (a service's own filter lets mount alone through): the root stays,
// and every folder in it is covered by an empty read-only tmpfs, the readers' folders moved from
// `staged` (where they are bound read-only at their own paths) into the covers of /usr and /var.
// What is left of the host's root is the names at its top, empty.
void coverRoot(const std::string& staged) {
  std::vector<std::string> tops;
  if (DIR* d = ::opendir("/")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name == "." || name == ".." || ::lstat(("/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      tops.push_back("/" + name);
    }
    ::closedir(d);
  }
  constexpr unsigned long kSealed = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  for (const auto& top : tops)
    if (top != staged && ::mount("cbt-worker", top.c_str(), "tmpfs", kSealed, "size=64k,mode=0755") != 0)
      fail("cover " + top, errno);
  for (const char* dir : kReadable) {
    const std::string from = staged + dir;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) continue;
    makeDirs(dir);
    if (::mount(from.c_str(), dir, nullptr, MS_MOVE, nullptr) != 0) fail(std::string("move ") + dir, errno);
  }
  for (const auto& top : tops)
    if (top != staged && ::mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kSealed, nullptr) != 0)
      fail("read-only " + top, errno);
  if (::mount("cbt-worker", staged.c_str(), "tmpfs", MS_RDONLY | kSealed, "size=4k,mode=0755") != 0)
    fail("cover " + staged, errno);
}

// False, with nothing changed that matters, where the mounts are refused (EPERM: a service's own
// system-call filter): Landlock alone then keeps the worker's reads to the readers' folders.
bool emptyRoot() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (errno == EPERM) return false;
    fail("mount private", errno);
  }
  // The new root is mounted over a folder every system has; it is the worker's alone.
  const std::string base = "/tmp";
  if (::mount("cbt-worker", base.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") != 0)
    fail("mount tmpfs", errno);
  for (const char* dir : kReadable) {
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // not installed here
    const std::string target = base + dir;
    makeDirs(target);
    if (::mount(dir, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(std::string("bind ") + dir, errno);
    if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0)
      fail(std::string("read-only ") + dir, errno);
  }
  if (::chdir(base.c_str()) != 0) fail("chdir", errno);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) {
    const int err = errno;
    if (::chdir("/") != 0 || err != EPERM) fail("pivot_root", err);
    coverRoot(base);
    return true;
  }
  if (::umount2(".", MNT_DETACH) != 0) fail("umount old root", errno);
  if (::chdir("/") != 0) fail("chdir /", errno);
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail("read-only root", errno);
  return true;
}

void mapOwnIds(unsigned long uid, unsigned long gid) {
  writeProcFile("setgroups", "deny");
  writeProcFile("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  writeProcFile("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Its capabilities in its namespaces given up. Where capset is refused (a service's own filter),
// it enters one user namespace more, which owns nothing: what it holds there reaches none of its
// namespaces (each owned by the user namespace above) and nothing outside them.
void dropCapabilities(unsigned long uid, unsigned long gid) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &head, none) == 0) return;
  if (errno != EPERM) fail("capset", errno);
  if (::unshare(CLONE_NEWUSER) != 0) fail("unshare", errno);
  mapOwnIds(uid, gid);
}

long g_seen_pid = 0;

// The first of the pids /proc/self/status lists for it, one in each PID namespace from the one
// /proc was mounted in.
long outermostPid() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ::getpid();
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return ::getpid();
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nNSpid:");
  return at ? std::strtol(at + 8, nullptr, 10) : ::getpid();
}

// True when its root was emptied as well.
bool enterNamespaces() {
  g_seen_pid = outermostPid();
  // The server's byte: its first user namespace is mapped (a server that is not root maps it once
  // the worker runs), so the worker's uid is one from which a namespace can be made.
  char go = 0;
  ssize_t n;
  do n = ::read(0, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) throw std::runtime_error("parse worker confinement: the server did not start its namespaces");
  const auto uid = static_cast<unsigned long>(::geteuid());
  const auto gid = static_cast<unsigned long>(::getegid());
  // Its own /proc files are its own to write (a root that dropped its credentials is not dumpable).
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) fail("dumpable", errno);
  g_proc_self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_proc_self < 0) fail("open /proc/self", errno);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0) fail("unshare", errno);
  mapOwnIds(uid, gid);
  const bool rooted = emptyRoot();
  dropCapabilities(uid, gid);
  ::close(g_proc_self);
  g_proc_self = -1;
  return rooted;
}

// No mapping may turn readable into runnable behind the filter's back.
void noReadImpliesExec() {
  const int persona = ::personality(0xffffffff);
  if (persona >= 0 && (persona & READ_IMPLIES_EXEC) != 0 &&
      ::personality(static_cast<unsigned long>(persona & ~READ_IMPLIES_EXEC)) < 0)
    fail("personality", errno);
}

// ---- seccomp ------------------------------------------------------------------------------------

void allow(scmp_filter_ctx f, int nr) {
  if (int rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 0); rc != 0) fail("seccomp rule " + std::to_string(nr), -rc);
}

void refuse(scmp_filter_ctx f, int nr, int err) {
  if (int rc = seccomp_rule_add(f, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(err)), nr, 0); rc != 0)
    fail("seccomp rule " + std::to_string(nr), -rc);
}

template <class... Cmp>
void allowIf(scmp_filter_ctx f, int nr, Cmp... cmp) {
  if (int rc = seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, sizeof...(cmp), cmp...); rc != 0)
    fail("seccomp rule " + std::to_string(nr), -rc);
}

template <class... Cmp>
void refuseIf(scmp_filter_ctx f, int nr, int err, Cmp... cmp) {
  if (int rc = seccomp_rule_add(f, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(err)), nr, sizeof...(cmp), cmp...);
      rc != 0)
    fail("seccomp rule " + std::to_string(nr), -rc);
}

void installFilter(bool opensAllowed) {
  // Anything not named below ends the worker: a call no reader makes is a hostile file's.
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (!f) throw std::runtime_error("parse worker confinement: seccomp_init failed");
  struct Release {
    scmp_filter_ctx f;
    ~Release() { seccomp_release(f); }
  } release{f};
  const auto self = static_cast<scmp_datum_t>(::getpid());
  // Every thread under the filter, should one have been started before it; a call of another
  // architecture's numbering (i386's int 0x80, x32) ends the worker as an unknown one does.
  if (int rc = seccomp_attr_set(f, SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) fail("seccomp thread sync", -rc);
  if (int rc = seccomp_attr_set(f, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0)
    fail("seccomp other architectures", -rc);

  // Descriptors it holds: its socket to the server, a file the server handed it with a job, the
  // pipe of its standard error. It can make no new one that reaches anything.
  for (int nr : {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(preadv2),
                 SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(pwrite64), SCMP_SYS(pwritev), SCMP_SYS(pwritev2),
                 SCMP_SYS(recvmsg), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(sendto), SCMP_SYS(lseek),
                 SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(ftruncate),
                 SCMP_SYS(fsync), SCMP_SYS(fdatasync), SCMP_SYS(dup), SCMP_SYS(dup2),
                 SCMP_SYS(dup3), SCMP_SYS(getdents64), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(eventfd2),
                 SCMP_SYS(pipe2), SCMP_SYS(shutdown)})
    allow(f, nr);
  // A descriptor's own flags and copies; never an owner to signal (F_SETOWN would have the kernel
  // send SIGIO, which ends a process, to the server), a lease or a notice.
  for (scmp_datum_t cmd : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETPIPE_SZ})
    allowIf(f, SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, cmd));
  // Memory, threads, time.
  // No new executable mapping of anything once confined, written or not, a file's (the upload the
  // worker was handed) or anonymous: the code a worker runs is what it had mapped before, and what
  // the readers load with code (libvips' modules, glibc's converters) is loaded before the filter.
  allowIf(f, SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  refuseIf(f, SCMP_SYS(mmap), EACCES, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
  allowIf(f, SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  refuseIf(f, SCMP_SYS(mprotect), EACCES, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
  // Protection keys, and rearranging a file mapping's pages: never needed, refused outright.
  for (int nr : {SCMP_SYS(pkey_mprotect), SCMP_SYS(pkey_alloc), SCMP_SYS(pkey_free), SCMP_SYS(remap_file_pages)})
    refuse(f, nr, EPERM);
  // The allowance's timer of the process's CPU clock, moved on for each job, item and step.
  for (int nr : {SCMP_SYS(timer_settime), SCMP_SYS(timer_gettime)}) allow(f, nr);
  for (int nr : {SCMP_SYS(munmap), SCMP_SYS(brk), SCMP_SYS(madvise),
                 SCMP_SYS(mremap), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
                 SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getcpu),
                 SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
                 SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(pause), SCMP_SYS(getrandom), SCMP_SYS(membarrier)})
    allow(f, nr);
  // Signals of its own, its own figures, its end.
  for (int nr : {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                 SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
                 SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getresuid), SCMP_SYS(getresgid),
                 SCMP_SYS(getgroups), SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getrusage),
                 SCMP_SYS(getrlimit), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall)})
    allow(f, nr);
  // Its limits are read (the C library reads them with prlimit and no new value), never set: the
  // hard ones were brought down to the soft ones before the filter.
  allowIf(f, SCMP_SYS(prlimit64), SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0));
  allowIf(f, SCMP_SYS(prlimit64), SCMP_A0(SCMP_CMP_EQ, self), SCMP_A2(SCMP_CMP_EQ, 0));
  refuseIf(f, SCMP_SYS(prlimit64), EPERM, SCMP_A2(SCMP_CMP_NE, 0));
  refuse(f, SCMP_SYS(setrlimit), EPERM);
  // abort() and a fatal signal's second raise signal the worker itself; nothing else.
  allowIf(f, SCMP_SYS(kill), SCMP_A0(SCMP_CMP_EQ, self));
  allowIf(f, SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, self));
  // Threads (libvips' pool), never a process: clone3 hides its flags from the filter, so it is
  // refused as unknown and the C library falls back to clone, whose flags are read.
  allowIf(f, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  refuse(f, SCMP_SYS(clone3), ENOSYS);
  // Thread names (glib names its threads); every other prctl (dumpable again, among them) ends it.
  allowIf(f, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
  allowIf(f, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
  allowIf(f, SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_GET_DUMPABLE));

  // Opening: read-only alone, where Landlock keeps the reads to the readers' folders; a write, a
  // creation or a truncation is refused whatever the path, and without Landlock every open is.
  // O_TMPFILE is O_DIRECTORY and a bit of its own: the bit alone is masked, so that a read-only
  // open of a folder (opendir) is a read like any other.
  constexpr scmp_datum_t kTmpfileBit = __O_TMPFILE & ~O_DIRECTORY;
  constexpr scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | kTmpfileBit;
  if (opensAllowed) {
    allowIf(f, SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0));
    for (scmp_datum_t bit : {scmp_datum_t{O_WRONLY}, scmp_datum_t{O_RDWR}, scmp_datum_t{O_CREAT}, scmp_datum_t{O_TRUNC},
                             scmp_datum_t{O_APPEND}, kTmpfileBit})
      refuseIf(f, SCMP_SYS(openat), EACCES, SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit));
  } else {
    refuse(f, SCMP_SYS(openat), EACCES);
  }
  refuse(f, SCMP_SYS(open), EACCES);
  refuse(f, SCMP_SYS(openat2), ENOSYS);
  // Probed harmlessly by libraries (a terminal, a path's existence, a link's target): refused.
  for (int nr : {SCMP_SYS(ioctl), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
                 SCMP_SYS(readlinkat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(sched_setaffinity),
                 SCMP_SYS(memfd_create), SCMP_SYS(getcwd)})
    refuse(f, nr, EACCES);
  if (int rc = seccomp_load(f); rc != 0) fail("seccomp_load", -rc);
}

// No new privileges and Landlock bind the calling thread alone (and the threads it starts later):
// the worker must still be the one thread it started as.
void checkOneThread() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return;  // no /proc to tell: the filter still binds every thread (TSYNC)
  int threads = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++threads;
  ::closedir(d);
  if (threads > 1) throw std::runtime_error("parse worker confinement: a thread was started before it");
}

}  // namespace

long ServerSeenPid() { return g_seen_pid > 0 ? g_seen_pid : ::getpid(); }

Confined Confine(const Confinement& c) {
  checkOneThread();
  Confined out;
  out.dropped = dropCredentials(c);
  if (c.namespaces) {
    out.empty_root = enterNamespaces();
    out.namespaces = true;
  }
  noReadImpliesExec();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs", errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("dumpable", errno);
  out.landlock_abi = c.landlock ? restrictFiles() : 0;
  installFilter(out.landlock_abi > 0);
  return out;
}

}  // namespace cbt::reader::pool::detail
