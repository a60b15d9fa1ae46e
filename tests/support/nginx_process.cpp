#include "support/nginx_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace cbt::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Every `from` in `text` becomes `to`; a shipped file that no longer holds `from` is a change the
// test must follow, so it fails loudly rather than run nginx on a path of the machine.
void replace_all(std::string& text, const std::string& from, const std::string& to, const std::string& file) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error(file + " no longer holds \"" + from + "\"");
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// Two ports free on every address (nginx listens on all of them, as the site says), told apart by
// holding the first while the second is found.
std::pair<int, int> free_ports() {
  int fds[2] = {-1, -1}, ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    ports[i] = ntohs(a.sin_port);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return {ports[0], ports[1]};
}

// Whether process `pid` holds the socket listening on TCP port `port` (from /proc): a port that
// accepts may be a neighbour's that took it after it was found free.
bool listens_on(pid_t pid, int port) {
  std::set<std::string> inodes;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (!lec && target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A self-signed P-256 certificate for `name` (subject and subjectAltName), valid for two days.
void make_certificate(const std::string& name, const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) throw std::runtime_error("cannot make a test key");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + name).c_str());
  if (!san || X509_add_ext(x.get(), san, -1) != 1) throw std::runtime_error("cannot name the test certificate");
  X509_EXTENSION_free(san);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");

  std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(key_path.c_str(), "w"), std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(cert_path.c_str(), "w"), std::fclose);
  if (!k || !c || PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_X509(c.get(), x.get()) != 1)
    throw std::runtime_error("cannot write the test certificate");
}

}  // namespace

bool NginxProcess::installed() { return ::access(kNginx, X_OK) == 0; }

NginxProcess::NginxProcess(int upstream_port) : upstream_port_(upstream_port) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/cbt-nginx-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  dir_ = templ;
  // The workers (www-data when nginx starts as root) reach their temporary folders through it.
  ::chmod(dir_.c_str(), 0755);
  for (const char* sub : {"log", "lib", "conf.d", "sites-enabled"})
    std::filesystem::create_directories(dir_ + "/" + sub);
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
}

NginxProcess::~NginxProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool NginxProcess::start() {
  // nginx cannot be told port 0 nor say what it bound: ports are found free here, and one may be
  // taken before nginx binds it (by any program's outgoing connection or another test's
  // listener). nginx then fails to bind: started again on other ports.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (start_once()) return true;
    if (!bind_failed()) return false;
  }
  return false;
}

bool NginxProcess::bind_failed() const { return error_text().find("Address already in use") != std::string::npos; }

bool NginxProcess::start_once() {
  const std::string src = std::string(CBT_SOURCE_DIR) + "/deploy/nginx/";
  for (const char* log : {"/log/startup.log", "/log/error.log", "/log/nginx.out"}) std::filesystem::remove(dir_ + log);
  std::string main = read_text(src + "nginx.conf");
  std::string site = read_text(src + "cbt.conf");
  if (main.empty() || site.empty()) throw std::runtime_error("cannot read " + src);

  // The first server_name directive (not the comments that name it).
  std::smatch named;
  if (!std::regex_search(site, named, std::regex(R"(\n[ \t]*server_name[ \t]+([^;\s]+);)")))
    throw std::runtime_error("cbt.conf names no server");
  server_name_ = named[1];
  make_certificate(server_name_, cert_, key_);

  if (first_ports_) std::tie(http_port_, https_port_) = *std::exchange(first_ports_, std::nullopt);
  else std::tie(http_port_, https_port_) = free_ports();
  replace_all(main, "pid /run/nginx.pid;", "pid " + dir_ + "/nginx.pid;", "nginx.conf");
  replace_all(main, "/var/log/nginx/", dir_ + "/log/", "nginx.conf");
  replace_all(main, "/var/lib/nginx/", dir_ + "/lib/", "nginx.conf");
  replace_all(main, "include /etc/nginx/conf.d/", "include " + dir_ + "/conf.d/", "nginx.conf");
  replace_all(main, "include /etc/nginx/sites-enabled/", "include " + dir_ + "/sites-enabled/", "nginx.conf");
  replace_all(site, "listen 80;", "listen " + std::to_string(http_port_) + ";", "cbt.conf");
  replace_all(site, "listen 443 ssl;", "listen " + std::to_string(https_port_) + " ssl;", "cbt.conf");
  replace_all(site, "server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(upstream_port_) + ";", "cbt.conf");
  replace_all(site, "/etc/ssl/certs/cbt-sekolah.pem", cert_, "cbt.conf");
  replace_all(site, "/etc/ssl/private/cbt-sekolah.key", key_, "cbt.conf");
  replace_all(site, "/var/log/nginx/", dir_ + "/log/", "cbt.conf");
  write_text(dir_ + "/nginx.conf", main);
  write_text(dir_ + "/sites-enabled/cbt.conf", site);

  // Debian's prefix stays: the modules that modules-enabled loads are named relative to it.
  const std::string conf = dir_ + "/nginx.conf", early = dir_ + "/log/startup.log";
  std::vector<std::string> args{kNginx, "-c", conf, "-e", early, "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ + "/log/nginx.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A group of its own, so that its workers can be ended with it whatever becomes of the master.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int err = ::posix_spawn(&pid_, kNginx, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    pid_ = -1;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // nginx tries a taken port again for a few seconds before it gives up: no need to wait.
    if (bind_failed()) {
      stop();
      return false;
    }
    if (accepts(http_port_) && accepts(https_port_) && listens_on(pid_, http_port_) && listens_on(pid_, https_port_))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void NginxProcess::stop() {
  if (pid_ <= 0) return;
  // Fast shutdown: open websockets would hold a graceful one.
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string NginxProcess::access_log() const { return read_text(dir_ + "/log/cbt-access.log"); }

std::string NginxProcess::error_text() const {
  return read_text(dir_ + "/log/startup.log") + read_text(dir_ + "/log/error.log") + read_text(dir_ + "/log/nginx.out");
}

}  // namespace cbt::test
