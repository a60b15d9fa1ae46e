// AI chat streams at once through the real server (the cbt-server binary on the test database) to
// a fake provider on 127.0.0.1 that sends a piece of every reply at a fixed pace:
//  - every piece carries the moment the provider sent it; the clients decode their MSG events and
//    print p50, p99 and max of provider send -> client receive, the delay the server adds to an
//    event (target: p99 <= 20 ms);
//  - the server's resident memory before and while the streams run, and per stream;
//  - the requests per second of a small envelope route without streams, while the streams run and
//    without streams again, and the ratio of the second to the mean of the others (target >= 0.8);
//  - that every stream got its whole reply and that every reply was stored.
// Exits 0 when every target is met, 3 when one is missed, 1 or 2 when it could not run.
//
//   bench/prompt_stream.sh                       (builds build-rel, starts the test cluster)
// or by hand:
//   eval "$(scripts/lib/pg.sh start-test)"
//   ninja -C build-rel cbt-server prompt_stream_bench && build-rel/prompt_stream_bench build-rel/cbt-server
//
// BENCH_STREAMS (200), BENCH_PIECE_MS (50), BENCH_SECONDS (10, each rate measurement),
// BENCH_CONNECTIONS (32, kept-alive connections of the route load), BENCH_ROUTE (the exam site's
// settings package, /api/v1/settings?pc=or1F6hqi-exam-site).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "component/sql.hpp"
#include "domain/prompt.hpp"
#include "http_conn.hpp"
#include "repository/prompt_repository.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::env;

int env_int(const char* k, int fallback) {
  auto v = env(k);
  return v.empty() ? fallback : std::max(1, std::atoi(v.c_str()));
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int listen_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// ------------------------------------------------------------------ the provider

// An OpenAI-compatible chat endpoint that streams every completion as `pieces` content pieces,
// one every `gap`, each "T<steady-clock nanoseconds at send>." and then the finishing chunk and
// "[DONE]". One thread per call: they sleep between pieces.
class Provider {
 public:
  Provider(int pieces, std::chrono::milliseconds gap) : pieces_(pieces), gap_(gap) {
    fd_ = listen_loopback(port_);
    if (fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Provider() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : calls_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  unsigned short port() const { return port_; }
  int calls() const { return count_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      calls_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Reads one request (head and body), then streams the reply.
  void serve(int fd) {
    std::string buf;
    char tmp[16384];
    std::size_t head_end = std::string::npos, need = 0;
    bool continued = false;
    for (;;) {
      if (head_end == std::string::npos && (head_end = buf.find("\r\n\r\n")) != std::string::npos) {
        std::string head = lower(buf.substr(0, head_end));
        auto cl = head.find("content-length:");
        need = head_end + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10));
        if (!continued && head.find("expect: 100-continue") != std::string::npos) {
          continued = true;
          if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
        }
      }
      if (head_end != std::string::npos && buf.size() >= need) break;
      auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    ++count_;
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Connection: close\r\n\r\n"))
      return;
    const auto start = Clock::now();
    for (int i = 0; i < pieces_ && !stop_; ++i) {
      std::this_thread::sleep_until(start + gap_ * (i + 1));
      std::string piece = "data: {\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"T" +
                          std::to_string(now_ns()) + ".\"}}]}\n\n";
      if (!send_all(fd, piece)) return;
    }
    send_all(fd, "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  }

  int pieces_;
  std::chrono::milliseconds gap_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> calls_;
};

// ------------------------------------------------------------------ the server process

class ServerChild {
 public:
  // Writes the env file into `dir` and starts `bin`; true once its port answers.
  bool start(const std::string& bin, const std::string& dir, unsigned short provider_port) {
    unsigned short probe = 0;
    int pfd = listen_loopback(probe);  // a free port, handed over to the child
    ::close(pfd);
    port_ = probe;
    for (const char* sub : {"/storage", "/storage/directory-generic-gen", "/storage/qorv-templates", "/tmp"})
      ::mkdir((dir + sub).c_str(), 0755);
    const std::string envfile = dir + "/bench.env";
    {
      std::ofstream f(envfile);
      auto key = [](std::size_t n) {
        static const char* hex = "0123456789ABCDEF";
        std::random_device rd;
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += hex[rd() % 16];
        return s;
      };
      f << "SERVER_HOST=127.0.0.1\nSERVER_PORT=" << port_ << "\nSERVER_ASSET_URL=http://127.0.0.1:" << port_
        << "\nSERVER_LOG_REQ_ACTIVE=false\nSERVER_WS_ACTIVE=true\n"
        << "DB_HOST=" << env("CBT_TEST_DB_HOST") << "\nDB_PORT=" << env("CBT_TEST_DB_PORT", "5432")
        << "\nDB_NAME=" << env("CBT_TEST_DB_NAME") << "\nDB_USER=" << env("CBT_TEST_DB_USER")
        << "\nDB_PASS=" << env("CBT_TEST_DB_PASS") << "\nDB_TZ=Asia/Jakarta\n"
        << "DB_CONNECTION_MAX_OPEN_SIZE=50\nDB_CONNECTION_MAX_IDLE_SIZE=20\nDB_CONNECTION_MAX_LIFETIME=60\n"
        << "DB_CONNECTION_MAX_IDLE_TIME=10\nSTORAGE_PATH=" << dir << "/storage\n"
        << "SECURITY_RATE_LIMIT_ACTIVE=false\nSECURITY_BACKUP_KEY=" << key(16) << "\nSECURITY_DB_TEXT_KEY=" << key(32)
        << "\nGOOGLE_DOC_ACTIVE=false\nOPEN_AI_ACTIVE=true\nOPEN_AI_MODEL=gpt-4o-mini\n"
        << "OPEN_AI_ACCESS_KEY=sk-bench\nOPEN_AI_BASE_URL=http://127.0.0.1:" << provider_port << "/v1/\n";
    }
    log_ = dir + "/server.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Only what the env file says: a SERVER_PORT or DB_HOST of the shell must not win over it.
      std::string tmpdir = "TMPDIR=" + dir + "/tmp", path = "PATH=" + env("PATH", "/usr/bin:/bin");
      char* envp[] = {tmpdir.data(), path.data(), nullptr};
      std::string flag = "-env";
      char* argv[] = {const_cast<char*>(bin.c_str()), flag.data(), const_cast<char*>(envfile.c_str()), nullptr};
      ::execve(bin.c_str(), argv, envp);
      ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return void(pid_ = -1);
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~ServerChild() { stop(); }
  // Resident memory in KiB (0 when unreadable).
  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
  // User and system CPU time so far, in seconds.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime field 14, stime field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  unsigned short port() const { return port_; }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string log_;
};

// ------------------------------------------------------------------ the streams' clients

// Every stream on one epoll thread: the moment a piece arrives minus the moment it was sent.
class Streams {
 public:
  Streams(unsigned short port, const std::vector<std::string>& sessions) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      auto& c = conns_[i];
      c.fd = connect_loopback(port);
      if (c.fd < 0 || !send_all(c.fd, "GET /api/v1/prompt-receive?sessionId=" + sessions[i] +
                                           " HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
                                           "Accept-Encoding: gzip\r\n\r\n")) {
        finish(c, false);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    loop_ = std::thread([this] { run(); });
  }
  ~Streams() {
    stop();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }
  // Waits until every stream has had a piece (or ended); false at the deadline.
  bool wait_all_flowing(std::chrono::seconds limit) const {
    auto until = Clock::now() + limit;
    while (flowing_.load() + done_.load() < conns_.size()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool wait_all_done(std::chrono::seconds limit) const {
    auto until = Clock::now() + limit;
    while (done_.load() < conns_.size()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Ends the reading loop; the results below are read after it.
  void stop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }
  // Each piece: when it arrived (steady-clock nanoseconds) and how long after it was sent (ms).
  struct Sample {
    std::int64_t at;
    double ms;
  };
  const std::vector<Sample>& delays() const { return delays_; }
  std::size_t complete() const { return complete_.load(); }
  std::size_t refused() const { return refused_.load(); }
  std::size_t size() const { return conns_.size(); }

 private:
  struct Conn {
    int fd = -1;
    std::string buf;
    int status = 0;
    int pieces = 0;
    bool ended = false;  // END seen
    bool done = false;
  };

  void finish(Conn& c, bool complete) {
    if (c.done) return;
    c.done = true;
    if (c.fd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    if (complete) ++complete_;
    ++done_;
  }

  void run() {
    std::vector<epoll_event> evs(256);
    char tmp[65536];
    while (!stop_ && done_.load() < conns_.size()) {
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < n; ++i) {
        auto& c = conns_[evs[i].data.u64];
        auto got = ::recv(c.fd, tmp, sizeof tmp, 0);
        const std::int64_t at = now_ns();
        if (got <= 0) {
          finish(c, false);
          continue;
        }
        c.buf.append(tmp, static_cast<std::size_t>(got));
        read_events(c, at);
      }
    }
  }

  void read_events(Conn& c, std::int64_t at) {
    if (c.status == 0) {
      auto head_end = c.buf.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      c.status = std::atoi(c.buf.c_str() + 9);
      if (c.status != 200) {
        ++refused_;
        return finish(c, false);
      }
      c.buf.erase(0, head_end + 4);
    }
    // Each event is one chunk, so its text stands whole between the chunk framing.
    static constexpr std::string_view kMsg = "event: MSG\ndata: ";
    std::size_t used = 0;
    for (;;) {
      auto m = c.buf.find(kMsg, used);
      auto e = c.buf.find("event: END\n", used);
      if (m == std::string::npos && e == std::string::npos) break;
      if (e != std::string::npos && (m == std::string::npos || e < m)) {
        c.ended = true;
        used = e + 11;
        continue;
      }
      auto stop = c.buf.find("\n\n", m + kMsg.size());
      if (stop == std::string::npos) break;
      auto text = util::Base64URLDecode(std::string_view(c.buf).substr(m + kMsg.size(), stop - m - kMsg.size()));
      if (text && text->size() > 1 && (*text)[0] == 'T') {
        delays_.push_back({at, static_cast<double>(at - std::strtoll(text->c_str() + 1, nullptr, 10)) / 1e6});
        if (c.pieces++ == 0) ++flowing_;
      }
      used = stop + 2;
    }
    c.buf.erase(0, used);
    if (c.ended && c.buf.find("0\r\n\r\n") != std::string::npos) finish(c, c.pieces > 0);
  }

  int ep_ = -1;
  std::vector<Conn> conns_;
  std::vector<Sample> delays_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> flowing_{0}, done_{0}, complete_{0}, refused_{0};
  std::thread loop_;
};

// ------------------------------------------------------------------ the route load

struct Rate {
  double rps = 0;
  long failed = 0;
};

Rate measure_route(unsigned short port, const std::string& route, int connections, std::chrono::seconds length) {
  const std::string request = "GET " + route + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < connections; ++i)
    ts.emplace_back([&] {
      bench::Conn c(port);
      long mine = 0, wrong = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (c.round_trip(request) == 200)
          ++mine;
        else {
          ++wrong;
          break;
        }
      }
      ok += mine;
      bad += wrong;
    });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(ok.load()) / secs, bad.load()};
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int streams = env_int("BENCH_STREAMS", 200);
  const auto gap = std::chrono::milliseconds(env_int("BENCH_PIECE_MS", 50));
  const auto seconds = std::chrono::seconds(env_int("BENCH_SECONDS", 10));
  const int connections = env_int("BENCH_CONNECTIONS", 32);
  const std::string route = env("BENCH_ROUTE", "/api/v1/settings?pc=or1F6hqi-exam-site");
  std::string bin = argc > 1 ? argv[1] : "";
  if (bin.empty()) {
    // The server built beside this program.
    std::string self = argv[0];
    auto slash = self.rfind('/');
    bin = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/cbt-server";
  }
  auto db = bench::open_test_db(2, 4);
  if (!db) return 2;

  // The streams run through the wait for them to flow, the CPU sample and one measurement of the route.
  const int pieces = static_cast<int>((seconds + 8s) / gap);
  Provider provider(pieces, gap);
  if (!provider.ok()) {
    std::fprintf(stderr, "the fake provider cannot listen\n");
    return 1;
  }
  char dir_tmpl[] = "/tmp/cbt-prompt-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl) ? dir_tmpl : "";
  ServerChild server;
  if (dir.empty() || !server.start(bin, dir, provider.port())) {
    std::fprintf(stderr, "the server %s did not start; its log: %s\n", bin.c_str(), server.log().c_str());
    return 1;
  }
  {
    bench::Conn probe(server.port());
    int st = probe.round_trip("GET " + route + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    if (st != 200) {
      std::fprintf(stderr, "%s answers %d: choose another BENCH_ROUTE\n", route.c_str(), st);
      return 1;
    }
  }
  std::printf("prompt streams: %d streams, a piece every %lld ms (%d a stream); route %s on %d connections, "
              "%lld s a rate\n",
              streams, static_cast<long long>(gap.count()), pieces, route.c_str(), connections,
              static_cast<long long>(seconds.count()));
  std::printf("machine: %u cores, load average %s at the start (shared machine: the numbers are noisy)\n",
              std::thread::hardware_concurrency(), load_average().c_str());
  std::fflush(stdout);

  measure_route(server.port(), route, connections, 2s);  // warm-up
  const long rss_idle = server.rss_kib();
  const Rate before = measure_route(server.port(), route, connections, seconds);

  // Pending sessions: a system and a user message each, as Send stores them.
  auto prompts = repository::NewPromptRepository(*db);
  std::vector<std::string> sessions;
  std::vector<domain::Prompt> rows;
  for (int i = 0; i < streams; ++i) {
    sessions.push_back(util::NewULID());
    for (const char* side : {domain::kSideSystem, domain::kSideUser}) {
      domain::Prompt p;
      p.Id = util::NewULID();
      p.LocationId = "bench";
      p.SessionId = sessions.back();
      p.UserId = "bench";
      p.Side = side;
      p.Content = side == domain::kSideSystem ? "Kamu asisten." : "Halo, apa kabar?";
      p.Hide = side == domain::kSideSystem;
      rows.push_back(std::move(p));
    }
  }
  prompts->SaveAll(Context::background(), rows);

  long rss_peak = rss_idle;
  double stream_cpu = 0;  // cores the server spends on the streams alone
  Rate during;
  std::size_t complete = 0, refused = 0, total = 0;
  // The added delays of all pieces, and split by whether the route load ran when they arrived.
  std::vector<double> delays, alone, loaded;
  bool flowing = false, finished = false;
  {
    Streams clients(server.port(), sessions);
    flowing = clients.wait_all_flowing(30s);
    // What the streams alone cost the server.
    const double cpu0 = server.cpu_seconds();
    const auto c0 = Clock::now();
    std::this_thread::sleep_for(2s);
    stream_cpu = (server.cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - c0).count();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        rss_peak = std::max(rss_peak, server.rss_kib());
        std::this_thread::sleep_for(200ms);
      }
    });
    const std::int64_t load_from = now_ns();
    during = measure_route(server.port(), route, connections, seconds);
    const std::int64_t load_to = now_ns();
    sampling = false;
    sampler.join();
    finished = clients.wait_all_done(std::chrono::duration_cast<std::chrono::seconds>(gap * pieces) + 30s);
    clients.stop();
    complete = clients.complete();
    refused = clients.refused();
    total = clients.size();
    for (const auto& d : clients.delays()) {
      delays.push_back(d.ms);
      (d.at >= load_from && d.at <= load_to ? loaded : alone).push_back(d.ms);
    }
  }
  const Rate after = measure_route(server.port(), route, connections, seconds);

  const auto stored = db->on(Context::background())
                          .scalar<std::int64_t>(component::Select({"count(*)"})
                                                    .from("prompts")
                                                    .where_in("session_id", sessions)
                                                    .where("side = ?", std::string(domain::kSideAssistance)))
                          .value_or(0);
  db->on(Context::background()).exec(component::Delete("prompts").where_in("session_id", sessions));
  server.stop();

  const double p99 = percentile(delays, 0.99);
  const double base = (before.rps + after.rps) / 2;
  const double ratio = base > 0 ? during.rps / base : 0;
  std::printf("\nadded delay per event (target p99 <= 20 ms):\n");
  for (auto* part : {&delays, &alone, &loaded}) {
    const char* name = part == &delays ? "all events" : part == &alone ? "streams alone" : "beside the route load";
    const double p50 = percentile(*part, 0.50), p = percentile(*part, 0.99);
    std::printf("  %-22s p50 %.2f ms   p99 %.2f ms   max %.2f ms   (%zu events; p99/target %.2f)\n", name, p50, p,
                part->empty() ? 0 : part->back(), part->size(), p / 20.0);
  }
  std::printf("server memory           idle %.1f MiB   with %d streams %.1f MiB   %.1f KiB a stream\n",
              static_cast<double>(rss_idle) / 1024, streams, static_cast<double>(rss_peak) / 1024,
              static_cast<double>(rss_peak - rss_idle) / streams);
  std::printf("server CPU              %.1f%% of a core while only the streams run (%.0f events/s)\n",
              stream_cpu * 100, streams * 1000.0 / static_cast<double>(gap.count()));
  std::printf("route rq/s              without streams %.0f (before) and %.0f (after), with streams %.0f: "
              "ratio %.2f (target >= 0.8)\n",
              before.rps, after.rps, during.rps, ratio);
  std::printf("streams                 %zu/%zu complete, %zu refused, %lld replies stored, %d provider calls%s%s\n",
              complete, total, refused, static_cast<long long>(stored), provider.calls(),
              flowing ? "" : "; not all streams flowed within 30 s", finished ? "" : "; not all streams ended");
  if (before.failed + during.failed + after.failed > 0)
    std::printf("route answers other than 200: %ld\n", before.failed + during.failed + after.failed);
  std::printf("machine load average at the end: %s\n", load_average().c_str());
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  const bool pass = p99 <= 20.0 && ratio >= 0.8 && complete == total && stored == streams;
  return pass ? 0 : 3;
}
