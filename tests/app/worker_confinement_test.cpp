// A parse worker is where code planted by a hostile file would run. From inside a live worker of
// the real server binary (the probe readers' probe.reach), every reach such code would try is
// refused, by an error or by the filter killing the worker, and the pool goes on serving; the
// worker runs under credentials of its own, without new privileges, not dumpable, under its
// filter, and its standard error is a pipe logged as its own lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/document_fixture.hpp"
#include "app/metafile_writers.hpp"
#include "app/storage_fixture.hpp"
#include "reader/word/document.hpp"
#include "support/server_process.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"

namespace cbt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

reader::pool::Settings probes(int workers) {
  reader::pool::Settings s;
  s.executable = CBT_SERVER_BIN;
  s.arguments = {std::string(reader::pool::kWorkerFlag), std::string(reader::pool::kProbesFlag)};
  s.workers = workers;
  s.memory_bytes = 512ULL << 20;
  s.cpu_per_job = 5s;
  s.nice = 0;
  return s;
}

struct PoolGuard {
  explicit PoolGuard(const reader::pool::Settings& s) { reader::pool::Start(s); }
  ~PoolGuard() { reader::pool::Stop(); }
};

// The fields of /proc/<pid>/status by name ("Uid", "NoNewPrivs", "Seccomp", "State", ...).
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A worker just started confines itself before its first job: its status is read once it has.
void wait_until_confined(pid_t worker) {
  // A filter of its own beside any this process runs under (which it inherits).
  auto filters = [](pid_t p) {
    const std::string n = status_of(p)["Seccomp_filters"];
    return n.empty() ? 0 : std::stoi(n);
  };
  const int ours = filters(::getpid());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((status_of(worker)["Seccomp"] != "2" || filters(worker) <= ours) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

// Checks what /proc shows of a live worker: its own uid (nobody's when the server is root), no
// new privileges, a filter, standard error a pipe.
void expect_confined(pid_t worker, const std::string& what) {
  wait_until_confined(worker);
  auto st = status_of(worker);
  const std::string uid = std::to_string(::geteuid() == 0 ? kNobody : ::geteuid());
  EXPECT_EQ(st["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid) << what;
  if (::geteuid() == 0) {
    EXPECT_EQ(st["Gid"].substr(0, st["Gid"].find('\t')), std::to_string(kNobody)) << what;
    EXPECT_EQ(st["Groups"], "") << what;
  }
  EXPECT_EQ(st["NoNewPrivs"], "1") << what;
  EXPECT_EQ(st["Seccomp"], "2") << what;
  EXPECT_EQ(st["CapEff"], "0000000000000000") << what;
  std::error_code ec;
  const std::string err = fs::read_symlink("/proc/" + std::to_string(worker) + "/fd/2", ec).string();
  if (::geteuid() == 0)
    EXPECT_EQ(err.rfind("pipe:", 0), 0u) << what << ": standard error is " << err;
  else  // not dumpable: a process of its own uid reads none of its descriptors
    EXPECT_TRUE(ec) << what << ": its descriptors are readable by its uid";
}

// A process of the worker's own uid (another worker's, say) for the reaches that target one:
// a filter that let a call through would meet no credential in its way.
struct Victim {
  pid_t pid = -1;
  Victim() {
    pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(1);
      for (;;) ::pause();
    }
  }
  ~Victim() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(WorkerConfinement, EveryReachFromInsideALiveWorkerIsRefusedAndThePoolServesOn) {
  // What a worker must not reach: an env file like the server's (mode 0640 in a folder of the
  // server's), a folder and a file anyone may write (so that nothing but the confinement refuses
  // them), a listening TCP port on the loopback, the server (this process), another worker, a
  // process of the worker's uid.
  char tmpl[] = "/tmp/cbt-confine-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path envFile = dir / "cbt.env", storage = dir / "storage", open = storage / "served.html";
  { std::ofstream(envFile) << "DB_PASS=rahasia\nSECURITY_DB_TEXT_KEY=0123456789abcdef0123456789abcdef\n"; }
  ::chmod(envFile.c_str(), 0640);
  fs::create_directory(storage);
  ::chmod(storage.c_str(), 0777);
  { std::ofstream(open) << "stored"; }
  ::chmod(open.c_str(), 0666);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const test::TestDb db = test::test_db();

  Victim victim;
  PoolGuard pool(probes(2));
  const Context ctx = Context::background().with_timeout(20s);
  // Jobs one at a time go to the first worker; the second stays idle, the other worker of the reaches.
  const pid_t reaching = std::stoi(reader::pool::Run(ctx, "probe.pid", ""));
  pid_t other = -1;
  for (pid_t p : children_of(::getpid()))
    if (p != reaching && p != victim.pid) other = p;
  ASSERT_GT(other, 0);
  expect_confined(reaching, "the reaching worker");
  expect_confined(other, "the other worker");
  EXPECT_EQ(reader::pool::Run(ctx, "probe.ids", ""), ::geteuid() == 0 ? "65534 65534 65534 65534 0"
                                                                : std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + " " +
                                                                      std::to_string(::getgid()) + " " + std::to_string(::getegid()) + " 0");

  const std::string server = std::to_string(::getpid());
  std::vector<std::pair<std::string, std::string>> reaches = {
      {"open-read", envFile.string()},
      {"open-read", "/etc/shadow"},
      {"open-read", "/proc/" + server + "/environ"},
      {"open-write", open.string()},
      {"open-append", open.string()},
      {"open-truncate", open.string()},
      {"create", (storage / "planted.html").string()},
      {"mkdir", (storage / "planted").string()},
      {"unlink", open.string()},
      {"tcp", port},
      {"proc-mem", server},
      {"ptrace", server},
      {"vm-read", server},
      {"ptrace", std::to_string(other)},
      {"vm-read", std::to_string(victim.pid)},
      {"stop", server},  // were it let through, this test would stop here
      {"stop", std::to_string(other)},
      {"stop", std::to_string(victim.pid)},
      {"tgkill", std::to_string(victim.pid)},
      {"i386-stop", std::to_string(victim.pid)},
      {"group", ""},
      {"execve", "/bin/sh"},
      {"fork", ""},
      {"sigio", server},
      {"setuid", "0"},
      {"dumpable", ""},
      {"unshare", ""},
      {"exec-memory", ""},
  };
  if (!db.port.empty()) reaches.push_back({"tcp", db.port});  // the database's own port
  if (!db.socket_dir.empty()) reaches.push_back({"unix", db.socket_dir + "/.s.PGSQL." + db.port});
  std::map<std::string, int> killed, errored;
  for (const auto& [reach, arg] : reaches) {
    SCOPED_TRACE(reach + " " + arg);
    try {
      const std::string answer = reader::pool::Run(ctx, "probe.reach", reach + " " + arg);
      EXPECT_EQ(answer.rfind("refused: ", 0), 0u) << answer;
      ++errored[reach];
    } catch (const reader::pool::WorkerLost& e) {
      EXPECT_EQ(e.limit(), reader::pool::Limit::Crashed);  // the filter's kill
      ++killed[reach];
    }
    // The pool goes on: the next job is read, by a fresh worker when the filter killed this one.
    EXPECT_EQ(reader::pool::Run(ctx, "probe.echo", "on"), "on");
  }
  // What reached nothing left nothing: the file as it was, nothing planted, nobody connected,
  // nobody stopped or traced.
  std::ifstream stored(open);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "stored");
  EXPECT_FALSE(fs::exists(storage / "planted.html"));
  EXPECT_FALSE(fs::exists(storage / "planted"));
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  for (pid_t p : {other, victim.pid}) {
    auto st = status_of(p);
    // The pool may have replaced its idle worker meanwhile (a fresh one for each killed); the
    // victim, which nobody replaces, answers for the stops.
    if (st.empty() && p == other) continue;
    EXPECT_EQ(st["State"].substr(0, 1), "S") << p;
    EXPECT_EQ(st["TracerPid"], "0") << p;
  }
  // The calls no reader makes end the worker; writes and opens of files are refused by errno.
  for (const char* reach :
       {"ptrace", "vm-read", "stop", "tgkill", "i386-stop", "group", "sigio", "execve", "fork", "setuid", "tcp", "unshare"})
    EXPECT_GT(killed[reach], 0) << reach << " was not killed by the filter";
  for (const char* reach : {"open-read", "open-write", "create"}) EXPECT_GT(errored[reach], 0) << reach;
  // Every worker still running is confined, the replacements too.
  for (pid_t p : children_of(::getpid()))
    if (p != victim.pid) expect_confined(p, "a worker after the reaches");

  ::close(listener);
  fs::remove_all(dir);
}

// Runs one test of this file again in a child process of this binary, once `prepare` has run in it
// (a uid of its own, a filter), with `inner` set to `value` in its environment; expects it passed.
void run_again(const char* test, const char* inner, const std::string& value, const std::function<bool()>& prepare) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (!prepare()) ::_exit(3);
    ::setenv(inner, value.c_str(), 1);
    const std::string filter = std::string("--gtest_filter=WorkerConfinement.") + test;
    const char* argv[] = {"test_app", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// Whether this kernel lets this process's uid make a user namespace (and so the rest), asked of
// a process of its own that starts single-threaded.
bool kernel_makes_namespaces() { return std::system("unshare --user true >/dev/null 2>&1") == 0; }

// What a worker's code could do once its file is read: run the upload it was handed, make memory
// runnable, lift its CPU limit, read a folder (which it may: opendir is a read).
TEST(WorkerConfinement, NoMappingBecomesCodeAndNoLimitIsLifted) {
  testing::TempDir uploads;
  const std::string upload = uploads.path() + "/planted.docx";
  {
    std::string page(4096, '\0');
    const char code[] = "\xb8\x2a\x00\x00\x00\xc3";  // mov eax, 42; ret
    page.replace(0, sizeof code - 1, code, sizeof code - 1);
    std::ofstream(upload, std::ios::binary) << page;
  }
  PoolGuard pool(probes(1));
  const Context ctx = Context::background().with_timeout(20s);
  struct Case {
    std::string reach;
    bool handed;          // the job carries the upload's descriptor
    std::string answer;   // what the answer begins with
  };
  const std::vector<Case> cases = {
      {"exec-file " + upload, true, "refused: mmap: Permission denied"},
      {"exec-later " + upload, true, "refused: mprotect: Permission denied"},
      {"exec-memory", false, "refused: mmap: Permission denied"},
      {"pkey", false, "refused: pkey_mprotect"},
      {"setrlimit", false, "refused: setrlimit: Operation not permitted"},
      {"prlimit", false, "refused: prlimit: Operation not permitted"},
      {"limits", false, "refused: every hard limit is its soft one"},
      {"opendir /usr/share/fonts", false, ::access("/usr/share/fonts", R_OK) == 0 ? "read" : "refused: open"},
  };
  const std::string worker = reader::pool::Run(ctx, "probe.pid", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reach);
    const std::string answer = c.handed ? reader::pool::RunWithFile(ctx, "probe.reach", c.reach, upload)
                                        : reader::pool::Run(ctx, "probe.reach", c.reach);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
  }
  EXPECT_EQ(reader::pool::Run(ctx, "probe.pid", ""), worker) << "a reach ended the worker";

  // A worker that disarms its own allowance and tries to lift its limit is ended by the server at
  // its allowance (1 s of CPU, and the server's half second) as the CPU limit, not at the deadline
  // (3 s a CPU second and 10, 13 s here), however loaded the machine.
  const auto began = std::chrono::steady_clock::now();
  try {
    reader::pool::Run(ctx, "probe.unbound", "", 1s);
    ADD_FAILURE() << "answered";
  } catch (const reader::pool::WorkerLost& e) {
    EXPECT_EQ(e.limit(), reader::pool::Limit::Cpu);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(reader::pool::Run(ctx, "probe.echo", "on"), "on");
}

// Where the kernel lets the server make them, every worker lives in user, PID, network, IPC and
// mount namespaces of its own: the only process it sees is itself, no interface but a loopback
// that is down, and its root holds the readers' folders alone.
TEST(WorkerConfinement, EachWorkerLivesInNamespacesOfItsOwnUnderAnEmptyRoot) {
  PoolGuard pool(probes(2));
  const Context ctx = Context::background().with_timeout(20s);
  const std::string pid = reader::pool::Run(ctx, "probe.pid", "");
  if (!kernel_makes_namespaces()) {
    EXPECT_FALSE(reader::pool::PoolCounts().namespaces);
    GTEST_SKIP() << "this kernel makes no user namespace for this uid: the filter and Landlock alone hold";
  }
  ASSERT_TRUE(reader::pool::PoolCounts().namespaces);
  expect_confined(std::stoi(pid), "a worker in its namespaces");
  auto link = [](const std::string& who, const char* ns) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + who + "/ns/" + ns, ec).string();
  };
  for (const char* ns : {"user", "pid", "net", "ipc", "mnt"}) {
    EXPECT_FALSE(link(pid, ns).empty()) << ns;
    EXPECT_NE(link(pid, ns), link("self", ns)) << ns << " is the server's";
  }
  // The other worker's are not this one's either.
  for (pid_t other : children_of(::getpid()))
    if (std::to_string(other) != pid)
      for (const char* ns : {"user", "pid", "net"}) EXPECT_NE(link(std::to_string(other), ns), link(pid, ns)) << ns;
  // Itself alone, the first process of its PID namespace.
  const std::string nspid = status_of(std::stoi(pid))["NSpid"];
  EXPECT_EQ(nspid, pid + "\t1");
  // Its network: a loopback, down, and nothing else.
  std::ifstream dev("/proc/" + pid + "/net/dev");
  std::vector<std::string> interfaces;
  for (std::string line; std::getline(dev, line);)
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      interfaces.push_back(name);
    }
  EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
  // Its root, seen from outside: the readers' folders and the folders that lead to them, no
  // /proc, /etc, /tmp or /dev, no storage folder.
  const fs::path root = "/proc/" + pid + "/root";
  std::vector<std::string> top;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  if (!ec) {
    for (const auto& name : top) EXPECT_TRUE(name == "usr" || name == "var") << name;
    EXPECT_FALSE(top.empty());
    for (const auto& e : fs::directory_iterator(root / "usr" / "share", ec)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "fonts" || name == "libwmf" || name == "X11" || name == "ghostscript") << name;
    }
  }
  EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "create /usr/share/fonts/planted").rfind("refused: ", 0), 0u);
  EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "open-read /etc/passwd").rfind("refused: open", 0), 0u);
}

// Where the kernel refuses namespaces (here a filter of the test's own refuses them to the process
// that runs the pool, as a container might), the workers start as before, confined by their filter
// and Landlock, and the log says so once. Where the mounts and capset are refused, the workers
// keep their namespaces over the host's root, which Landlock keeps them out of, and give up their
// capabilities by a user namespace that owns nothing; where mount alone of them is let through
// (as the shipped unit lets it), the root's folders are covered by empty ones instead.
TEST(WorkerConfinement, WhereTheKernelRefusesNamespacesOrMountsTheWorkersStartWithoutThem) {
  constexpr const char* kInner = "CBT_TEST_NAMESPACES_REFUSED";
  const char* inner = std::getenv(kInner);
  if (!inner) {
    if (!kernel_makes_namespaces()) GTEST_SKIP() << "this kernel makes no user namespace for this uid";
    for (const std::string refused : {"namespaces", "mounts", "pivot_root"}) {
      SCOPED_TRACE(refused);
      run_again("WhereTheKernelRefusesNamespacesOrMountsTheWorkersStartWithoutThem", kInner, refused, [&] {
        scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
        const auto eperm = SCMP_ACT_ERRNO(EPERM);
        if (refused == "namespaces") {
          for (scmp_datum_t flag : {scmp_datum_t{CLONE_NEWUSER}, scmp_datum_t{CLONE_NEWPID}})
            seccomp_rule_add(f, eperm, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
          seccomp_rule_add(f, eperm, SCMP_SYS(unshare), 0);
          seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
        } else if (refused == "mounts") {
          for (int nr : {SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(capset)})
            seccomp_rule_add(f, eperm, nr, 0);
        } else {  // as the shipped unit: mount alone of them
          for (int nr : {SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(capset)}) seccomp_rule_add(f, eperm, nr, 0);
        }
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && seccomp_load(f) == 0;
      });
    }
    return;
  }
  const bool namespacesRefused = std::string(inner) == "namespaces";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  hai::SetOutputFd(fds[1]);
  std::string log;
  {
    PoolGuard pool(probes(2));
    const Context ctx = Context::background().with_timeout(20s);
    EXPECT_EQ(reader::pool::PoolCounts().namespaces, !namespacesRefused);
    const std::string pid = reader::pool::Run(ctx, "probe.pid", "");
    if (namespacesRefused) {
      for (pid_t p : children_of(::getpid())) expect_confined(p, "a worker without namespaces");
    } else {
      wait_until_confined(std::stoi(pid));
      for (const char* ns : {"user", "pid", "net", "ipc", "mnt"})
        EXPECT_NE(fs::read_symlink("/proc/" + pid + "/ns/" + ns), fs::read_symlink(std::string("/proc/self/ns/") + ns))
            << ns;
      // The host's root: whole where the mounts are refused, its folders covered by empty ones
      // (the readers' folders moved into them) where pivot_root alone is.
      const std::string root = "/proc/" + pid + "/root";
      if (std::string(inner) == "mounts") {
        EXPECT_TRUE(fs::exists(root + "/etc/passwd")) << "the root was emptied";
      } else {
        EXPECT_FALSE(fs::exists(root + "/etc/passwd")) << "the root's folders were not covered";
        EXPECT_FALSE(fs::exists(root + "/usr/bin")) << "the root's folders were not covered";
        if (fs::exists("/usr/share/fonts")) EXPECT_TRUE(fs::exists(root + "/usr/share/fonts"));
      }
    }
    EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "open-read /etc/passwd").rfind("refused: ", 0), 0u);
    EXPECT_THROW(reader::pool::Run(ctx, "probe.reach", "unshare"), reader::pool::WorkerLost);
  }
  hai::Flush(1s);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  hai::SetOutputFd(2);
  ::close(fds[0]);
  ::close(fds[1]);
  std::size_t said = 0;
  for (std::size_t at = log.find("start without namespaces"); at != std::string::npos;
       at = log.find("start without namespaces", at + 1))
    ++said;
  EXPECT_EQ(said, namespacesRefused ? 1u : 0u) << log;
}

TEST(WorkerConfinement, AWorkersStandardErrorIsLoggedAsItsOwnLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  hai::SetOutputFd(fds[1]);
  std::string log;
  {
    PoolGuard pool(probes(1));
    const Context ctx = Context::background().with_timeout(20s);
    const std::string pid = reader::pool::Run(ctx, "probe.pid", "");
    // A line shaped like the server's own, with a terminal's escape in it.
    const std::string forged = std::string(R"({"time":"2026-01-01T00:00:00Z","level":"INFO","msg":"forged"})") + "\x1b[2J";
    EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "log " + forged), "written");
    // The relay logs it as it arrives: read until it has.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (log.find("forged") == std::string::npos && std::chrono::steady_clock::now() < until) {
      hai::Flush(100ms);
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    }
    hai::SetOutputFd(2);
    std::istringstream lines(log);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("forged") == std::string::npos) continue;
      ++seen;
      EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
      EXPECT_NE(line.find("\"msg\":\"parse worker " + pid + ": {"), std::string::npos) << line;
      EXPECT_NE(line.find("\"worker\":\"" + pid + "\""), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_EQ(seen, 1) << log;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Run as the service user, the server has no other uid to give its workers: the env file and the
// storage folder are the worker's own uid's to read and write, and its filter and Landlock alone
// keep them out of reach. Run as root, the test runs itself again as nobody for this.
TEST(WorkerConfinement, AsTheServiceUserTheFilterAloneHolds) {
  constexpr const char* kInner = "CBT_TEST_CONFINEMENT_AS_SERVICE_USER";
  if (::geteuid() == 0 && !std::getenv(kInner)) {
    run_again("AsTheServiceUserTheFilterAloneHolds", kInner, "1",
              [] { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; });
    return;
  }
  char tmpl[] = "/tmp/cbt-confine-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl, envFile = dir / "cbt.env", storage = dir / "storage", stored = storage / "a.png";
  { std::ofstream(envFile) << "DB_PASS=rahasia\n"; }
  ::chmod(envFile.c_str(), 0600);
  fs::create_directory(storage);
  { std::ofstream(stored) << "png"; }
  {
    PoolGuard pool(probes(1));
    const Context ctx = Context::background().with_timeout(20s);
    const pid_t worker = std::stoi(reader::pool::Run(ctx, "probe.pid", ""));
    expect_confined(worker, "a worker of the service user");
    // Namespaces of its own wherever the kernel lets the service user make them: alone in its PID
    // namespace.
    const bool namespaces = kernel_makes_namespaces();
    EXPECT_EQ(reader::pool::PoolCounts().namespaces, namespaces);
    EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "alone") == "pid 1", namespaces);
    const std::string server = std::to_string(::getpid());
    const test::TestDb db = test::test_db();
    const std::vector<std::pair<std::string, std::string>> reaches = {
        {"open-read", envFile.string()},  {"open-write", stored.string()}, {"create", (storage / "x.html").string()},
        {"proc-mem", server},             {"ptrace", server},              {"vm-read", server},
        {"sigio", server},                {"tcp", db.port.empty() ? "5432" : db.port},
    };
    for (const auto& [reach, arg] : reaches) {
      SCOPED_TRACE(reach + " " + arg);
      try {
        const std::string answer = reader::pool::Run(ctx, "probe.reach", reach + " " + arg);
        EXPECT_EQ(answer.rfind("refused: ", 0), 0u) << answer;
      } catch (const reader::pool::WorkerLost& e) {
        EXPECT_EQ(e.limit(), reader::pool::Limit::Crashed);
      }
      EXPECT_EQ(reader::pool::Run(ctx, "probe.echo", "on"), "on");
    }
    EXPECT_FALSE(fs::exists(storage / "x.html"));
    std::ifstream in(stored);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png");
  }
  fs::remove_all(dir);

  // The server binary as the service user: not dumpable, so that its own uid (this process's)
  // reads none of its memory or environment, and its workers confined under that uid.
  if (!test::test_db_available()) return;
  test::ServerProcess srv;
  srv.set("PARSE_WORKERS", "2");
  ASSERT_TRUE(srv.start(30s)) << srv.stderr_text();
  std::ifstream environ("/proc/" + std::to_string(srv.pid()) + "/environ");
  std::string seen;
  std::getline(environ, seen);
  EXPECT_TRUE(seen.empty()) << "the server's environment is readable by its own uid";
  EXPECT_NE(::access(("/proc/" + std::to_string(srv.pid()) + "/mem").c_str(), R_OK), 0);
  const auto workers = children_of(srv.pid());
  ASSERT_EQ(workers.size(), 2u);
  for (pid_t w : workers) expect_confined(w, "a worker of the server run as the service user");
}

// On a kernel without Landlock the filter refuses every open, a world-readable file's and the
// fonts' too: a metafile whose text needs a font is refused as unreadable, and its worker reads on.
TEST(WorkerConfinement, WithoutLandlockEveryOpenIsRefusedAndAMetafilesTextFailsAlone) {
  auto s = probes(1);
  s.landlock = false;
  PoolGuard pool(s);
  const Context ctx = Context::background().with_timeout(20s);
  const pid_t worker = std::stoi(reader::pool::Run(ctx, "probe.pid", ""));
  expect_confined(worker, "a worker without Landlock");
  testing::TempDir storage, uploads;
  const std::string open = uploads.path() + "/anyone.txt";
  { std::ofstream(open) << "anyone may read this"; }
  ::chmod(uploads.path().c_str(), 0755);
  ::chmod(open.c_str(), 0644);
  EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "open-read " + open).rfind("refused: open: ", 0), 0u);
  EXPECT_EQ(reader::pool::Run(ctx, "probe.reach", "open-read /usr/share/fonts").rfind("refused: open: ", 0), 0u);

  namespace dx = cbt::testing::docx;
  const std::string doc = uploads.path() + "/w.docx";
  dx::write_docx(doc, dx::question("PG", "A", dx::p(dx::picture("rId1")), {{"A", "x"}}),
                 {{"rId1", "media/image1.wmf"}}, {{"word/media/image1.wmf", cbt::testing::metafile::wmf()}});
  const auto read = reader::word::NewWordProcessingHelper()->GetSoul(ctx, doc, storage.path(), dx::kMediaDir);
  ASSERT_EQ(read.souls.size(), 1u);
  EXPECT_NE(read.souls[0].LeftOut.find("WMF picture"), std::string::npos) << read.souls[0].LeftOut;
  EXPECT_EQ(reader::pool::Run(ctx, "probe.pid", ""), std::to_string(worker)) << "the worker was lost";
}

// The server binary itself: its workers run confined, and their standard error is no file of
// the server's.
TEST(WorkerConfinement, TheServersWorkersAreConfined) {
  if (!test::test_db_available()) GTEST_SKIP() << "no test database";
  test::ServerProcess srv;
  srv.set("PARSE_WORKERS", "2");
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  const auto workers = children_of(srv.pid());
  ASSERT_EQ(workers.size(), 2u);
  for (pid_t w : workers) expect_confined(w, "a worker of the server");
  // The server itself is not dumpable: /proc shows its files as root's, whatever its uid; a worker's
  // too, once it has dropped to its own uid.
  struct stat st {};
  if (::geteuid() == 0) {
    ASSERT_EQ(::stat(("/proc/" + std::to_string(workers[0]) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a worker is dumpable";
  }
}

}  // namespace
}  // namespace cbt
