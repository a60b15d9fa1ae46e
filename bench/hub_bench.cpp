// Fan-out of the real-time hub on loopback, in one run:
//  - the server process runs the real HTTP/websocket layer, the real websocket registrar and the
//    real hub (sessions and devices are stand-ins, no database);
//  - a forked load process opens BENCH_PARTICIPANTS participant sockets (default 15000) and
//    BENCH_PROCTORS administrator sockets (default 100, one of which never reads), then every
//    participant saves an answer every 10-30 s (uniformly drawn) through an HTTP route that
//    reports the progress to the hub as the answer service does;
//  - each proctor frame carries the moment its save was sent: the load process prints p50, p99
//    and max of save -> frame at the reading proctors, first through the hub, then through a bare
//    reference that writes the same frame straight to every proctor socket from the request (no
//    queues, no loop), and the ratio of the two p99s (target: hub p99 < 100 ms).
//  - the server prints its memory per participant socket and the hub loop's items and frames
//    per second.
//
//   ninja -C build hub_bench && build/hub_bench
//
// BENCH_SECONDS (default 60) per phase, BENCH_PARTICIPANTS, BENCH_PROCTORS, BENCH_IO_THREADS
// (server I/O threads, default 2), BENCH_SAVERS (HTTP connections that carry saves, default 64).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/registrars.hpp"
#include "bench_db.hpp"
#include "domain/auth.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/device.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "service/hub_service.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using bench::env_int;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void raise_nofile() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---------------------------------------------------------------- server side stand-ins

class BenchAuth : public domain::AuthService {
 public:
  dto::AuthRes Authenticate(const Context&, const dto::AuthReq&) override { return {}; }
  void AuthorizationCheck(const Context&, const std::string&, const std::string&) override {}
  void RevokeToken(const Context&, const std::string&) override {}
  dto::UserData ValidateToken(const Context&, const std::string& t) override {
    return t == "proctor" ? dto::UserData{"u", "Proctor", "p@x", "ADMIN", {}} : dto::UserData{};
  }
};
class BenchPeserta : public domain::AuthPesertaService {
 public:
  dto::AuthPesertaRes Authenticate(const Context&, const dto::AuthPesertaReq&) override { return {}; }
  std::string CounterBlock(const Context&, const std::string&) override { return {}; }
  void RevokeToken(const Context&, const std::string&) override {}
  dto::PesertaData ValidateToken(const Context&, const std::string& t) override { return {t, "", "", "", 0}; }
};
class BenchDevices : public domain::DeviceService {
 public:
  dto::DeviceData Show(const Context&, const std::string& id) override {
    return {false, false, "Android", "Tab", "", id};
  }
  void Store(const Context&, const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void Verified(const Context&, const std::string&) override {}
  domain::Device Admit(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
};

// The server process: answers on `ready_fd` with its port, then serves until the load process ends.
int run_server(int ready_fd, int stats_fd, pid_t load) {
  hai::SetOutputFd(open("/dev/null", O_WRONLY));  // the hub's INFO lines are not the measurement
  config::Config cfg;
  cfg.Server.WebSocketActive = true;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(3600));
  svc.AuthService = std::make_shared<BenchAuth>();
  svc.AuthPesertaService = std::make_shared<BenchPeserta>();
  svc.DeviceService = std::make_shared<BenchDevices>();
  auto hub = service::NewHubService(repo.CacheGeneralRepository);

  http::ServerOptions so;
  so.io_threads = static_cast<unsigned>(env_int("BENCH_IO_THREADS", 2));
  http::Server server(so);
  auto g = middleware::MakeGuards(svc, helper);
  api::NewConnection(server.router(), repo, helper, svc, cfg, hub, g.AuthenticateBrowser, g.AuthenticatePeserta);

  // The bare reference: proctor sockets kept by the route itself, written straight from the request.
  std::mutex bare_mu;
  std::vector<std::shared_ptr<http::WsConnection>> bare;
  server.router().websocket("/bare", {}, [&](std::shared_ptr<http::WsConnection> c, const http::Request&) {
    std::lock_guard lk(bare_mu);
    bare.push_back(std::move(c));
  });
  // The answer service's part of a save: the progress goes to the hub (or to the bare sockets).
  server.router().post("/bench/save", {}, [&](http::Request& req, http::Response& res) {
    std::string id = req.query_or("id", ""), t = req.query_or("t", "");
    if (req.query_or("bare", "") == "1") {
      json::Writer w;
      json::write(w, dto::SocketData<dto::ProgressExam>{dto::kEventProgress, {id, t}});
      auto frame = std::make_shared<const std::string>(w.take());
      std::lock_guard lk(bare_mu);
      for (auto& c : bare) c->push(frame);
    } else {
      hub->ProgressExamChange(id, t);
    }
    res.json(200, R"({"code":"00"})");
  });
  // Marks for the memory and loop figures, sent by the load process.
  std::atomic<long> rss_before{rss_kib()};
  std::atomic<long> rss_after{0};
  std::atomic<std::uint64_t> items0{0}, frames0{0};
  std::atomic<std::int64_t> t0{0};
  server.router().post("/bench/mark", {}, [&](http::Request& req, http::Response& res) {
    std::string what = req.query_or("what", "");
    auto st = hub->stats();
    char line[256] = {0};
    if (what == "connected") {
      rss_after = rss_kib();
      std::snprintf(line, sizeof line, "server: %zu participant and %zu proctor sockets, %.1f KiB of server memory per socket\n",
                    st.participants, st.administrators,
                    double(rss_after - rss_before) / double(std::max<std::size_t>(1, st.participants + st.administrators)));
    } else if (what == "start") {
      items0 = st.items_handled;
      frames0 = st.messages_queued + st.messages_dropped;
      t0 = now_ns();
    } else if (what == "stop") {
      double secs = double(now_ns() - t0) / 1e9;
      std::snprintf(line, sizeof line,
                    "server: hub loop %.0f items/s, %.0f frames/s offered to sockets, %llu frames dropped in all\n",
                    double(st.items_handled - items0) / secs,
                    double(st.messages_queued + st.messages_dropped - frames0) / secs,
                    static_cast<unsigned long long>(st.messages_dropped));
    }
    if (line[0] && write(stats_fd, line, std::strlen(line)) < 0) {
    }
    res.json(200, R"({"code":"00"})");
  });

  unsigned short port = server.start("127.0.0.1", "0");
  if (write(ready_fd, &port, sizeof port) != sizeof port) return 1;
  int status = 0;
  waitpid(load, &status, 0);
  server.stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ---------------------------------------------------------------- load side

// One kept-alive HTTP connection with blocking writes and reads.
class HttpConn {
 public:
  explicit HttpConn(unsigned short port) : port_(port) {}
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool post(const std::string& target) {
    if (fd_ < 0 && !open()) return false;
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return reset();
    std::string got;
    char buf[4096];
    while (true) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
        if (got.size() >= end + 4 + len) return got.compare(9, 3, "200") == 0;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return reset();
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return reset();
    return true;
  }
  bool reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  unsigned short port_;
  int fd_ = -1;
};

// An asynchronous websocket client: connects, then reads until the socket ends; a proctor
// records save -> frame latencies.
struct Peer : std::enable_shared_from_this<Peer> {
  Peer(net::io_context& ioc, bool proctor, bool silent) : ws(ioc), proctor(proctor), silent(silent) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  bool proctor, silent;
  std::mutex mu;
  std::vector<std::int64_t> latencies;  // ns
  std::atomic<bool> up{false};
  std::atomic<bool> gone{false};

  void start(unsigned short port, const std::string& target, std::atomic<int>& pending) {
    auto self = shared_from_this();
    auto& sock = beast::get_lowest_layer(ws).socket();
    beast::error_code ec;
    sock.open(net::ip::tcp::v4(), ec);
    if (silent) {
      int small = 4096;
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    beast::get_lowest_layer(ws).async_connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), [self, target, &pending](beast::error_code ec) {
          if (ec) {
            self->gone = true;
            --pending;
            return;
          }
          self->ws.async_handshake("127.0.0.1", target, [self, &pending](beast::error_code ec) {
            --pending;
            if (ec) {
              self->gone = true;
              return;
            }
            self->up = true;
            if (!self->silent) self->read();
          });
        });
  }
  void read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->gone = true;
        return;
      }
      if (self->proctor) {
        std::string f = beast::buffers_to_string(self->buf.data());
        auto at = f.find("\"progress\":\"");
        if (f.find("\"pe-pg\"") != std::string::npos && at != std::string::npos) {
          std::int64_t sent = std::atoll(f.c_str() + at + 12);
          std::lock_guard lk(self->mu);
          self->latencies.push_back(now_ns() - sent);
        }
      }
      self->buf.clear();
      self->read();
    });
  }
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t frames = 0;
};

Figures collect(std::vector<std::shared_ptr<Peer>>& proctors) {
  std::vector<std::int64_t> all;
  for (auto& p : proctors) {
    std::lock_guard lk(p->mu);
    all.insert(all.end(), p->latencies.begin(), p->latencies.end());
    p->latencies.clear();
  }
  Figures f;
  f.frames = all.size();
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return double(all[std::min(all.size() - 1, std::size_t(q * double(all.size())))]) / 1e6; };
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.max = double(all.back()) / 1e6;
  return f;
}

// Saves at exam pace for `seconds`: participant i saves every 10-30 s; returns the number sent.
std::size_t save_phase(unsigned short port, int participants, int savers, int seconds, bool bare,
                       std::atomic<std::size_t>& errors) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> gap(10.0, 30.0);
  // The first saves are spread over the first gap, as in an exam under way.
  std::vector<std::pair<double, int>> due;  // (seconds from start, participant)
  for (int i = 0; i < participants; ++i) {
    double t = std::uniform_real_distribution<double>(0, 20.0)(rng);
    while (t < seconds) {
      due.push_back({t, i});
      t += gap(rng);
    }
  }
  std::sort(due.begin(), due.end());
  std::atomic<std::size_t> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < savers; ++k)
    threads.emplace_back([&] {
      HttpConn c(port);
      while (true) {
        std::size_t i = next.fetch_add(1);
        if (i >= due.size()) return;
        auto when = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due[i].first));
        std::this_thread::sleep_until(when);
        std::string target = "/bench/save?id=" + std::to_string(due[i].second) + "&t=" + std::to_string(now_ns());
        if (bare) target += "&bare=1";
        if (!c.post(target)) ++errors;
      }
    });
  for (auto& t : threads) t.join();
  return due.size();
}

int run_load(unsigned short port) {
  const int participants = static_cast<int>(env_int("BENCH_PARTICIPANTS", 15000));
  const int proctors = static_cast<int>(env_int("BENCH_PROCTORS", 100));
  const int seconds = static_cast<int>(env_int("BENCH_SECONDS", 60));
  const int savers = static_cast<int>(env_int("BENCH_SAVERS", 64));

  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([&] { ioc.run(); });

  auto open_all = [&](std::vector<std::shared_ptr<Peer>>& out, int n, bool proctor, const std::string& prefix,
                      const std::string& suffix, bool first_silent) {
    std::atomic<int> pending{0};
    for (int i = 0; i < n; ++i) {
      while (pending.load() > 256) std::this_thread::sleep_for(1ms);
      auto p = std::make_shared<Peer>(ioc, proctor, first_silent && i == 0);
      ++pending;
      net::post(ioc, [p, port, t = prefix + std::to_string(i) + suffix, &pending] { p->start(port, t, pending); });
      out.push_back(p);
    }
    while (pending.load() > 0) std::this_thread::sleep_for(5ms);
    std::size_t up = 0;
    for (auto& p : out) up += p->up ? 1 : 0;
    return up;
  };

  HttpConn marks(port);
  auto t_connect = Clock::now();
  std::vector<std::shared_ptr<Peer>> ps, hubbed;
  std::size_t up_ps = open_all(ps, participants, false, "/ws/message?act=p", ";00", false);
  std::size_t up_pr = open_all(hubbed, proctors, true, "/ws/message?act=proctor;01", "", true);
  double connect_s = std::chrono::duration<double>(Clock::now() - t_connect).count();
  std::this_thread::sleep_for(1s);  // registrations settle
  marks.post("/bench/mark?what=connected");
  std::printf("load: %zu/%d participant and %zu/%d proctor sockets open in %.1f s (one proctor reads nothing)\n", up_ps,
              participants, up_pr, proctors, connect_s);

  std::atomic<std::size_t> errors{0};
  marks.post("/bench/mark?what=start");
  std::size_t saves = save_phase(port, participants, savers, seconds, false, errors);
  std::this_thread::sleep_for(1s);
  marks.post("/bench/mark?what=stop");
  Figures hub = collect(hubbed);
  std::printf("hub:  %zu saves (%.0f/s), %zu proctor frames, save -> frame p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              saves, double(saves) / seconds, hub.frames, hub.p50, hub.p99, hub.max);

  // The bare reference: the same proctors, frames written from the request itself.
  for (auto& p : hubbed) beast::get_lowest_layer(p->ws).close();
  std::vector<std::shared_ptr<Peer>> bare;
  open_all(bare, proctors, true, "/bare?n=", "", true);
  std::size_t bare_saves = save_phase(port, participants, savers, seconds, true, errors);
  std::this_thread::sleep_for(1s);
  Figures ref = collect(bare);
  std::printf("bare: %zu saves, %zu proctor frames, save -> frame p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", bare_saves,
              ref.frames, ref.p50, ref.p99, ref.max);
  std::printf("ratio hub/bare p99: %.2f; save errors: %zu; hub p99 %s 100 ms\n", ref.p99 > 0 ? hub.p99 / ref.p99 : 0.0,
              errors.load(), hub.p99 < 100 ? "under" : "OVER");

  std::size_t alive = 0;
  for (auto& p : ps) alive += (p->up && !p->gone) ? 1 : 0;
  std::printf("load: %zu participant sockets still open at the end\n", alive);
  work.reset();
  ioc.stop();
  for (auto& t : io) t.join();
  return errors.load() == 0 && hub.p99 < 100 ? 0 : 1;
}

}  // namespace

int main() {
  raise_nofile();
  int ready[2], stats[2];
  if (pipe(ready) != 0 || pipe(stats) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[1]);
    unsigned short port = 0;
    if (read(ready[0], &port, sizeof port) != sizeof port) _exit(1);
    int rc = run_load(port);
    std::fflush(stdout);
    _exit(rc);
  }
  ::close(ready[0]);
  // The server's own figures are printed by a reader of the pipe.
  std::thread printer([fd = stats[0]] {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<std::size_t>(n), stdout), fflush(stdout);
  });
  int rc = run_server(ready[1], stats[1], child);
  ::close(stats[1]);
  printer.join();
  return rc;
}
