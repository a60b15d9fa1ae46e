/*
 * Runs the server under test as a child process, with its own temporary folder, environment file
 * and captured output, and runs SQL against the test database through psql. Both go through
 * spawn(), which gives the child fixed descriptors and signal settings. A ServerProcess is
 * configured first: set() and its relatives only change members, and start() turns them into a
 * file, an argument list and an environment. From then on pid_ and exit_code_ carry the state.
 * running() reaps the child and records its exit code, and wait_exit(), stop() and the destructor
 * rely on that record.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <thread>

extern char** environ;

namespace cbt::test {
namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty yields "" and not the fallback, so callers that need a value
// test for emptiness themselves, as make_temp_dir() does.
std::string env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A file that is missing or cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string make_temp_dir(const char* prefix) {
  std::string base = env_or("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so templ must be a writable string
  // and holds the real path afterwards.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  return templ;
}

// The port in a file the server wrote (renamed into place whole), 0 while there is none.
int written_port(const std::string& path) {
  if (path.empty()) return 0;
  std::ifstream in(path);
  int port = 0;
  // A file that is empty, not numeric or out of range counts as not written yet, so start() simply
  // polls again.
  if (!(in >> port) || port <= 0 || port > 65535) return 0;
  return port;
}

bool port_accepts(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // A name may resolve to several addresses, for instance IPv6 before IPv4; each is tried in turn
  // until one accepts.
  for (addrinfo* p = res; p && !ok; p = p->ai_next) {
    int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) continue;
    ok = ::connect(fd, p->ai_addr, p->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// Every key the server reads from its environment; none of the test process's own values may
// reach the child unasked.
bool is_config_key(const std::string& name) {
  static const char* const kPrefixes[] = {"SERVER_", "DB_", "STORAGE_", "SECURITY_", "GOOGLE_",
                                          "OPEN_AI_", "REALTIME_", "PARSE_", "PG"};
  // rfind with position 0 can match only at the start of the name, so this is a prefix test:
  // "DB_HOST" matches, "MY_DB_HOST" does not.
  for (const char* p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  return name == "TMPDIR" || name == "GEMINI_API_KEY";
}

// An env-file value the loader reads back unchanged: bare when plain, else double-quoted.
std::string env_value(const std::string& v) {
  bool plain = !v.empty();
  // The unsigned char matters: isalnum is undefined for negative values, which bytes of UTF-8 text
  // would be where char is signed.
  for (unsigned char c : v)
    if (!(std::isalnum(c) || std::strchr("_./:@,+-=", c))) plain = false;
  if (plain || v.empty()) return v;
  // Backslash and double quote are escaped, and line breaks become the two characters \n or \r so
  // that each entry stays on one line. For example, the value a "b" is written as "a \"b\"".
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of posix_spawn
};

// Starts `argv` with `env`, standard input from /dev/null and both outputs to files.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
              const std::string& out_path, const std::string& err_path) {
  // The vectors hold pointers into the caller's strings, which must outlive the posix_spawn call.
  // Both lists end with a null pointer, as exec requires.
  std::vector<char*> av, ev;
  for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
  av.push_back(nullptr);
  for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added, so the folder changes before the outputs are
  // opened: a relative output path would be resolved against cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  // The child starts with no blocked and no ignored signals, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Spawned s;
  // posix_spawn returns the error number instead of setting errno. It takes av[0] as a path and
  // does not search PATH.
  s.error = ::posix_spawn(&s.pid, av[0], &fa, &attr, av.data(), ev.data());
  if (s.error != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return s;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, one ended by
// SIGTERM (15) gives 143. -1 means the status describes neither an exit nor a death by signal.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The fallback path is not checked here; if it is missing too, spawn() fails and try_sql() reports
// it in err.
std::string psql_program() {
  const char* own = "/usr/lib/postgresql/15/bin/psql";
  return ::access(own, X_OK) == 0 ? own : "/usr/bin/psql";
}

}  // namespace

// The values are matched by position, so their order must follow the fields of TestDb.
TestDb test_db() {
  return {env_or("CBT_TEST_DB_HOST"), env_or("CBT_TEST_DB_PORT"),  env_or("CBT_TEST_DB_USER"),
          env_or("CBT_TEST_DB_PASS"), env_or("CBT_TEST_DB_NAME"), env_or("CBT_TEST_PG_SOCKET_DIR")};
}

// Shows only that something accepts connections at that address; user, password and database name
// are not tried.
bool test_db_available() {
  TestDb db = test_db();
  return !db.host.empty() && !db.port.empty() && port_accepts(db.host, db.port);
}

SqlResult try_sql(const std::string& sql, const std::string& database) {
  TestDb db = test_db();
  SqlResult r;
  if (db.host.empty()) {
    r.err = "CBT_TEST_DB_HOST is not set";
    return r;
  }
  std::string dir = make_temp_dir("cbt-sql-");
  std::string in = dir + "/in.sql", out = dir + "/out", err = dir + "/err";
  // The stream is a temporary destroyed at the end of this statement, which flushes and closes the
  // script before psql opens it.
  std::ofstream(in, std::ios::binary) << sql;

  // libpq takes defaults from PG* variables, so the inherited ones are dropped and only the two
  // added below reach psql. The password goes through the environment because the command line
  // shows in process listings.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PG", 2) != 0) env.emplace_back(*e);
  env.push_back("PGPASSWORD=" + db.pass);
  env.push_back("PGCONNECT_TIMEOUT=10");
  // -X ignores any psqlrc, and -q, -A and -t leave bare rows without headings or padding. Without
  // ON_ERROR_STOP, psql would carry on after a failed statement in the file and still exit with 0.
  Spawned s = spawn({psql_program(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", db.host, "-p", db.port,
                     "-U", db.user, "-d", database.empty() ? db.name : database, "-f", in},
                    env, {}, out, err);
  if (s.pid < 0) {
    r.err = std::string("cannot start psql: ") + std::strerror(s.error);
  } else {
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = exit_code_of(status);
    // The outputs must be read after the child has ended, when they are complete, and before the
    // folder is removed below.
    r.out = read_file(out);
    r.err = read_file(err);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

std::string run_sql(const std::string& sql, const std::string& database) {
  SqlResult r = try_sql(sql, database);
  if (r.status != 0) throw std::runtime_error("psql failed (" + std::to_string(r.status) + "): " + r.err);
  // Drops just the newline that ends the last row, so a single value compares directly: "1\n"
  // becomes "1", while "a\nb\n" keeps its inner break.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

ServerProcess::ServerProcess() {
  dir_ = make_temp_dir("cbt-server-");
  env_path_ = dir_ + "/test.env";
  storage_path_ = dir_ + "/storage";
  tmp_path_ = dir_ + "/tmp";
  std::filesystem::create_directories(storage_path_ + "/directory-generic-gen");
  std::filesystem::create_directories(storage_path_ + "/qorv-templates");
  std::filesystem::create_directories(tmp_path_);

  TestDb db = test_db();
  // These are defaults for the environment file; a test changes them with set() or unset() before
  // start(), which writes the file.
  env_ = {
      {"SERVER_HOST", "127.0.0.1"},
      // The system chooses the port as the server binds and the server writes it down: a port
      // found free here and handed over could be taken in between by any program's outgoing
      // connection or another test's server.
      {"SERVER_PORT", "0"},
      {"SERVER_PORT_FILE", dir_ + "/port"},
      // Not known before the server binds; stored files' URLs are read by their path after
      // /wormhole/.
      {"SERVER_ASSET_URL", "http://cbt.test"},
      {"SERVER_ASSET_CACHE_TIME_SECOND", "900"},
      {"SERVER_CACHE_IN_EXAM_ENABLE", "false"},
      {"SERVER_WS_ACTIVE", "true"},
      {"SERVER_LOG_REQ_ACTIVE", "true"},
      {"SERVER_BEHIND_PROXY", "false"},
      {"DB_HOST", db.host},
      {"DB_PORT", db.port},
      {"DB_NAME", db.name},
      {"DB_USER", db.user},
      {"DB_PASS", db.pass},
      {"DB_TZ", "Asia/Jakarta"},
      {"DB_SECURE_ENCRYPT", "false"},
      {"DB_CONNECTION_MAX_LIFETIME", "60"},
      {"DB_CONNECTION_MAX_IDLE_TIME", "10"},
      {"DB_CONNECTION_MAX_IDLE_SIZE", "2"},
      {"DB_CONNECTION_MAX_OPEN_SIZE", "10"},
      {"STORAGE_PATH", storage_path_},
      {"SECURITY_RATE_LIMIT_ACTIVE", "false"},
      {"SECURITY_RATE_LIMIT_MAX", "300"},
      {"SECURITY_RATE_LIMIT_EXP", "60"},
      {"SECURITY_BACKUP_KEY", "TestBackupKey016"},
      {"SECURITY_DB_TEXT_KEY", "TestDatabaseTextKeyOf32BytesLong"},
      {"GOOGLE_DOC_ACTIVE", "false"},
      {"OPEN_AI_ACTIVE", "false"},
      {"REALTIME_PROGRESS_EXAM_ACTIVE", "true"},
      // Two parse workers, as a two-core machine has by default, whatever the machine running
      // the suite: the default of half the cores would start that many workers (and as many fresh
      // ones) in every server a suite starts at once. A test of other counts sets its own.
      {"PARSE_WORKERS", "2"},
  };
  // Goes into the child's real environment, not the file. is_config_key() filters out the
  // inherited TMPDIR, so this is the one the server sees.
  process_env_["TMPDIR"] = tmp_path_;
}

ServerProcess::~ServerProcess() {
  // Once exit_code_ is set the child has been reaped and the system may give its pid to another
  // process, so it must not be signalled again. A live child is killed and reaped before its
  // folder is removed.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Replaces an existing entry in place, so a key set this way appears once in the file, at its
// original position.
void ServerProcess::set(const std::string& key, const std::string& value) {
  for (auto& kv : env_)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  env_.emplace_back(key, value);
}

void ServerProcess::unset(const std::string& key) {
  std::erase_if(env_, [&](const auto& kv) { return kv.first == key; });
}

std::optional<std::string> ServerProcess::get(const std::string& key) const {
  for (const auto& kv : env_)
    if (kv.first == key) return kv.second;
  return std::nullopt;
}

void ServerProcess::set_process_env(const std::string& key, const std::string& value) { process_env_[key] = value; }

void ServerProcess::set_args(std::vector<std::string> args) {
  args_ = std::move(args);
  custom_args_ = true;
}

void ServerProcess::write_env_file() const {
  std::ofstream out(env_path_, std::ios::binary | std::ios::trunc);
  for (const auto& [k, v] : env_) out << k << '=' << env_value(v) << '\n';
  if (!out) throw std::runtime_error("cannot write " + env_path_);
}

bool ServerProcess::start(std::chrono::milliseconds timeout, bool wait_for_port) {
  // pid_ keeps its value after the child exits, so one object launches one server; a restart needs
  // a new object.
  if (pid_ > 0) throw std::logic_error("ServerProcess::start called twice");
  write_env_file();
  // A port the test named itself is known now, whether or not the server comes up on it.
  const auto named = get("SERVER_PORT");
  port_ = named ? std::atoi(named->c_str()) : 0;
  // With SERVER_PORT_FILE unset, written_port() keeps returning 0, so waiting could end only by
  // the child's exit or the timeout.
  const std::string port_file = get("SERVER_PORT_FILE").value_or("");

  std::vector<std::string> argv{binary_};
  if (custom_args_) argv.insert(argv.end(), args_.begin(), args_.end());
  else argv.insert(argv.end(), {"-env", env_path_});
  // The shell lowers its own limit and then execs the server, which inherits it. The words after
  // the script become $0 (the binary) and "$@" (its arguments). exec keeps the pid, so signals and
  // waitpid still reach the server itself.
  if (open_file_limit_ > 0)
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_file_limit_) + " && exec \"$0\" \"$@\""});

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // Names in process_env_ are skipped here and appended below, so no variable appears twice. A
    // configuration key given through set_process_env() therefore does reach the child.
    if (!is_config_key(name) && !process_env_.count(name)) env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : process_env_) env.push_back(k + "=" + v);

  Spawned s = spawn(argv, env, dir_, dir_ + "/stdout.txt", dir_ + "/stderr.txt");
  if (s.pid < 0) {
    // Appended to the captured stderr so that stderr_text() explains the failure; 127 is the code
    // a shell gives for a command it cannot find.
    std::ofstream(dir_ + "/stderr.txt", std::ios::app)
        << "cannot start " << argv[0] << ": " << std::strerror(s.error) << '\n';
    exit_code_ = 127;
    return false;
  }
  pid_ = s.pid;
  if (!wait_for_port) return true;

  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // Checked on each turn so that a server that dies during start-up ends the wait at once
    // instead of using up the timeout.
    if (!running()) return false;
    // Written by the server once it listens, so it names the server's own socket (a guessed
    // port that accepts could be a neighbour's).
    if (const int bound = written_port(port_file); bound > 0) {
      port_ = bound;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the child is left running, so its output can still be read; stop() or the
  // destructor ends it.
  return false;
}

bool ServerProcess::running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 means still alive, and the pid means it has ended and is now
  // reaped. A child can be reaped only once, so the code is stored and later calls return before
  // reaching waitpid.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = exit_code_of(status);
    return false;
  }
  return r == 0;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // The state is tested before the deadline, so a timeout of zero still polls once and returns the
  // code of a child that has already ended.
  while (running()) {
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

// Asks with SIGTERM first and uses SIGKILL only when the grace period runs out. Calling it again,
// or after the server ended by itself, just returns the recorded code; -1 means there is none.
int ServerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return exit_code_.value_or(-1);
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(30));
    }
  }
  return exit_code_.value_or(-1);
}

std::string ServerProcess::stdout_text() const { return read_file(dir_ + "/stdout.txt"); }
std::string ServerProcess::stderr_text() const { return read_file(dir_ + "/stderr.txt"); }

std::optional<std::chrono::nanoseconds> ServerProcess::logged_latency(const std::string& method,
                                                                      const std::string& path) const {
  // Matches the raw text of the log line, so method and path must stand next to each other in this
  // order. The closing quote keeps "/a" from matching "/ab".
  const std::string want = "\"method\":\"" + method + "\",\"path\":\"" + path + "\",";
  std::optional<std::chrono::nanoseconds> found;
  std::istringstream lines(stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(want) == std::string::npos) continue;
    const auto at = line.rfind("\"latency\":");
    if (at == std::string::npos) continue;
    // A duration as the log writes it: "1h2m3.5s", "12.5s", "3.2ms", "7µs", "9ns".
    std::string_view text(line);
    // 10 is the length of "latency": with its two quotes and the colon.
    text.remove_prefix(at + 10);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // Sums number and unit pairs: "1h2m3.5s" gives 3600e9 + 120e9 + 3.5e9 = 3723.5e9 nanoseconds.
    double total = 0;
    bool ok = false;
    while (!text.empty() && text.front() != '}') {
      std::size_t used = 0;
      double value = 0;
      try {
        value = std::stod(std::string(text), &used);
      } catch (const std::exception&) {
        break;
      }
      text.remove_prefix(used);
      double unit = 0;
      // The order matters because the first prefix that fits wins: with "m" ahead of "ms", "3.2ms"
      // would be read as 3.2 minutes. "\xC2\xB5" is the micro sign in UTF-8.
      for (const auto& [name, ns] : {std::pair<std::string_view, double>{"ns", 1}, {"\xC2\xB5s", 1e3}, {"ms", 1e6},
                                     {"h", 3600e9}, {"m", 60e9}, {"s", 1e9}})
        if (text.starts_with(name)) {
          unit = ns;
          text.remove_prefix(name.size());
          break;
        }
      // A number without a known unit ends the parse; pairs already added still count, and with
      // none the line is passed over.
      if (unit == 0) break;
      total += value * unit;
      ok = true;
    }
    // Overwritten by each later match, so the result is the latency of the last such request in
    // the log.
    if (ok) found = std::chrono::nanoseconds(static_cast<std::int64_t>(total));
  }
  return found;
}

}  // namespace cbt::test
