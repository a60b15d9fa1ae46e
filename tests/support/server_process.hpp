#pragma once
// Runs the real cbt-server binary for integration tests: a fresh folder with an env file, a
// storage folder and a TMPDIR of its own, a loopback port the system chooses as the server binds
// (SERVER_PORT=0; the server writes the port to SERVER_PORT_FILE, which start() waits for), and
// the child's standard output and standard error captured to files.
//
//   cbt::test::ServerProcess srv;          // env file filled with working test values
//   srv.set("SECURITY_RATE_LIMIT_ACTIVE", "true");
//   ASSERT_TRUE(srv.start()) << srv.stderr_text();
//   ... connect to 127.0.0.1:srv.port() ...
//
// The child's environment is the test's own minus every configuration key (so a stray SERVER_PORT
// or DB_HOST of the shell cannot win over the env file), plus what set_process_env() adds.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cbt::test {

// The private test database that scripts/test provides (CBT_TEST_DB_HOST, _PORT, _USER, _PASS,
// _NAME and CBT_TEST_PG_SOCKET_DIR).
struct TestDb {
  std::string host, port, user, pass, name, socket_dir;
};
TestDb test_db();

// True when CBT_TEST_DB_HOST is set and the database's port accepts connections. Tests that need
// the database GTEST_SKIP() otherwise.
bool test_db_available();

struct SqlResult {
  int status = -1;  // psql's exit status (0 = every statement ran)
  std::string out;  // rows, unaligned and without headers: fields split by '|', one row a line
  std::string err;
};
// Runs SQL text with psql against the test database (or `database` in the same cluster), stopping
// at the first error.
SqlResult try_sql(const std::string& sql, const std::string& database = {});
// The same, but a failure throws std::runtime_error with psql's messages; returns the output with
// its final newline removed.
std::string run_sql(const std::string& sql, const std::string& database = {});

class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Env-file keys (before start()): set or replace, or leave the key out of the file altogether.
  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);
  std::optional<std::string> get(const std::string& key) const;
  // A variable of the child's process environment (it wins over the env file, also when empty).
  void set_process_env(const std::string& key, const std::string& value);
  // The command-line arguments after the program name; by default {"-env", env_path()}.
  void set_args(std::vector<std::string> args);
  // The binary started (before start()): by default the server, CBT_SERVER_BIN; the tests of what
  // the server believes of its parse workers start the lying build, CBT_LYING_SERVER_BIN.
  void set_binary(std::string path) { binary_ = std::move(path); }
  // The child starts under this open-file limit, soft and hard alike, so that it cannot raise it
  // (a shell sets it and execs the binary in its place: the pid is the server's).
  void set_open_file_limit(unsigned limit) { open_file_limit_ = limit; }

  // Writes the env file and starts the binary with the folder as working directory. Returns true
  // once the server has written the port it listens on (it accepts connections then); false when
  // the process ended first or `timeout` passed (it keeps running then). With wait_for_port false
  // it returns right after the start.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30), bool wait_for_port = true);

  // The exit code (128 + signal number when a signal ended it); nullopt when still running after
  // `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit code (-1 when it never ran).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool running();

  // The port listened on, known once start() returned true; before, the SERVER_PORT a test set
  // itself (0 when the system chooses).
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }            // the fresh folder
  const std::string& env_path() const { return env_path_; }  // <dir>/test.env
  const std::string& storage_path() const { return storage_path_; }  // <dir>/storage
  const std::string& tmp_path() const { return tmp_path_; }  // <dir>/tmp, the child's TMPDIR
  std::string stdout_text() const;
  std::string stderr_text() const;
  // The latency of the last request of `method` and `path` in the access log on standard output
  // (SERVER_LOG_REQ_ACTIVE, on by default here): the server's own time for it from its arrival,
  // not the client's, which also counts sending the body and a busy machine's scheduling of the
  // test. nullopt when no such line is logged.
  std::optional<std::chrono::nanoseconds> logged_latency(const std::string& method, const std::string& path) const;

 private:
  void write_env_file() const;

  std::string dir_, env_path_, storage_path_, tmp_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::vector<std::pair<std::string, std::string>> env_;  // env-file lines, in order
  std::map<std::string, std::string> process_env_;
  std::vector<std::string> args_;
  bool custom_args_ = false;
  std::string binary_ = CBT_SERVER_BIN;
  unsigned open_file_limit_ = 0;  // 0: the test's own
};

}  // namespace cbt::test
