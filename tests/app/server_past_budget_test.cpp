// The real server under a small open-file limit, with many times its connection budget of
// clients, while participants save answers: it lives, every save is answered "00" or 503 with
// Retry-After, and every acknowledged save is in its row. Short-lived pollers and kept-alive
// clients churn past the budget (connections are let go while their next request arrives);
// slow request heads cannot hold the budget against the saves, and one still arriving at its
// bound hears 408.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/exam_sheet_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using namespace cbt;
using namespace cbt::sheettest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kOpenFiles = 256;

// Connections that each send `request` once, read until the server closes, and are opened again
// at once: `n` at a time, on one thread, until stop(). What the server answered is tallied by
// status (0: closed without a byte of an answer).
class Crowd {
 public:
  Crowd(unsigned short port, int n, std::string request) : port_(port), n_(n), request_(std::move(request)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::map<int, int> tally() {
    std::lock_guard lk(mu_);
    return tally_;
  }
  int closed() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [status, count] : tally_) n += count;
    return n;
  }
  int without_retry_after() {
    std::lock_guard lk(mu_);
    return busy_without_retry_;
  }

 private:
  struct Conn {
    int fd = -1;
    bool sent = false;
    std::string got;
  };

  void open(Conn& c) {
    c = Conn{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) finish(c);
  }

  void finish(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    int status = 0;
    if (c.got.rfind("HTTP/1.1 ", 0) == 0 && c.got.size() >= 12) status = std::atoi(c.got.substr(9, 3).c_str());
    std::lock_guard lk(mu_);
    ++tally_[status];
    if (status == 503 && c.got.find("\r\nRetry-After: ") == std::string::npos) ++busy_without_retry_;
  }

  void run() {
    std::vector<Conn> conns(static_cast<std::size_t>(n_));
    std::vector<pollfd> fds(conns.size());
    while (!stop_) {
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd < 0) open(conns[i]);
        fds[i] = {conns[i].fd, static_cast<short>(conns[i].sent ? POLLIN : POLLOUT), 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0 || fds[i].revents == 0) continue;
        if (!c.sent) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0 || ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) {
            finish(c);
            continue;
          }
          c.sent = true;
          continue;
        }
        char buf[4096];
        const ssize_t k = ::recv(c.fd, buf, sizeof buf, 0);
        if (k > 0) {
          if (c.got.size() < 16 * 1024) c.got.append(buf, static_cast<std::size_t>(k));
        } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          finish(c);
        }
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  }

  unsigned short port_;
  int n_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int> tally_;
  int busy_without_retry_ = 0;
  std::thread thread_;
};

// Participants in a running exam, each saving its two answers in turn on a new connection per
// save, until stopped; then every row holds the last save acknowledged for it.
class Savers {
 public:
  static constexpr int kSeats = 4;

  void seat(SheetWorld& w) {
    const std::string tag = util::NewUUID().substr(0, 8);
    const auto bank = w.bank(kPersen, 4, {{tag + "q1", 6, {{tag + "k1", R"(["x"])", true}}},
                                          {tag + "q2", 6, {{tag + "k2", R"(["y"])", true}}}});
    const auto jadwal = w.jadwal(bank);
    for (int i = 0; i < kSeats; ++i) {
      auto s = std::make_unique<Seat>();
      s->token = "tok-" + util::NewUUID();
      s->p = w.peserta(util::GetHash(s->token));
      w.attempt(s->p, jadwal);
      w.sheet->Index(SheetWorld::as(s->p));
      for (const auto& r : w.repo.JawabanPesertaRepository->FindByPesertaIdAndJadwalId(Context::background(),
                                                                                       s->p.Id, jadwal.Id))
        s->rows.push_back(r.Id);
      ASSERT_EQ(s->rows.size(), 2u);
      seats_.push_back(std::move(s));
    }
  }

  void start(unsigned short port) {
    for (auto& seat : seats_)
      threads_.emplace_back([this, port, s = seat.get()] {
        for (int i = 0; !stop_; ++i) {
          const auto body = json::to_json(dto::JawabanSubmit{s->rows[i % 2], "v" + std::to_string(i), "1/2"});
          auto r = cbt::testing::http_request(
              port, "POST", "/api/v1/ujian-peserta/submit",
              {{"Authorization", "Bearer " + s->token}, {"Content-Type", "application/json"}}, body);
          if (r && r->status == 200 && r->body.find(R"("code":"00")") != std::string::npos) {
            s->acked[i % 2] = i;
            ++acked_;
          } else if (r && r->status == 503 && r->header("Retry-After")) {
            ++busy_;
          } else {
            std::lock_guard lk(mu_);
            wrong_.push_back(r ? std::to_string(r->status) + " " + r->body : "no answer");
          }
        }
      });
  }

  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  int acked() const { return acked_.load(); }
  int busy() const { return busy_.load(); }
  std::vector<std::string> wrong() {
    std::lock_guard lk(mu_);
    return wrong_;
  }
  // Each row holds its last acknowledged save (a save refused with 503 changed nothing).
  void expect_rows_kept(SheetWorld& w) {
    for (const auto& s : seats_)
      for (int k = 0; k < 2; ++k) {
        if (s->acked[k] < 0) continue;
        EXPECT_EQ(w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(s->rows[k])),
                  "v" + std::to_string(s->acked[k]));
      }
  }

 private:
  struct Seat {
    std::string token;
    domain::Peserta p;
    std::vector<std::string> rows;
    int acked[2] = {-1, -1};
  };
  std::vector<std::unique_ptr<Seat>> seats_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acked_{0}, busy_{0};
  std::mutex mu_;
  std::vector<std::string> wrong_;
};

// The budget the server's start-up warning names (0 when it names none).
int budget_of(test::ServerProcess& srv) {
  const std::string key = "open-file limit " + std::to_string(kOpenFiles) + " is below 20000: at most ";
  for (int i = 0; i < 100; ++i) {
    const std::string out = srv.stderr_text();
    if (auto at = out.find(key); at != std::string::npos) return std::atoi(out.c_str() + at + key.size());
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// The server's error lines, for a failure's message.
std::string errors_of(const std::string& log) {
  std::string out;
  for (std::size_t at = log.find(R"("level":"ERROR")"); at != std::string::npos && out.size() < 4000;
       at = log.find(R"("level":"ERROR")", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    out += log.substr(begin, log.find('\n', at) - begin) + "\n";
  }
  return out;
}

// The most connections the budget's lines say were let go in one second.
int most_let_go(const std::string& log) {
  int most = 0;
  const std::string key = "): ";
  for (std::size_t at = log.find("client connections at the most"); at != std::string::npos;
       at = log.find("client connections at the most", at + 1)) {
    const std::size_t n = log.find(key, at);
    if (n != std::string::npos) most = std::max(most, std::atoi(log.c_str() + n + key.size()));
  }
  return most;
}

void run_for(std::chrono::seconds how_long, Savers& savers, int enough) {
  const auto until = Clock::now() + how_long;
  while (Clock::now() < until && savers.acked() < enough) std::this_thread::sleep_for(100ms);
}

// The real server under the small open-file limit, its budget read from its start-up warning,
// and participants seated to save beside whatever the test sends.
class ServerPastItsBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    w = std::make_unique<SheetWorld>();
    ASSERT_NO_FATAL_FAILURE(savers.seat(*w));
    srv.set_open_file_limit(kOpenFiles);
    ASSERT_TRUE(srv.start()) << srv.stderr_text();
    port = static_cast<unsigned short>(srv.port());
    most = budget_of(srv);
    ASSERT_GT(most, 0) << srv.stderr_text();
  }

  std::unique_ptr<SheetWorld> w;
  Savers savers;
  test::ServerProcess srv;
  unsigned short port = 0;
  int most = 0;
};

TEST_F(ServerPastItsBudget, ShortLivedAndKeptAliveClientsLeaveSavesAnsweredAndKept) {

  // Four times the budget of pollers that close after each answer and open the next at once,
  // beside kept-alive clients that send their next request as soon as the last is answered.
  Crowd pollers(port, 4 * most,
                "GET /api/v1/info-features HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> kept;
  for (int i = 0; i < 16; ++i)
    kept.emplace_back([&] {
      cbt::testing::HttpClient c("127.0.0.1", port, 5000);
      while (!stop)
        if (auto r = c.request("GET", "/api/v1/info-features"); !r || r->status != 200) c.close();
    });
  savers.start(port);
  run_for(30s, savers, 2000);
  savers.stop();
  stop = true;
  for (auto& t : kept) t.join();
  pollers.stop();

  EXPECT_TRUE(srv.running()) << srv.stderr_text();
  EXPECT_TRUE(savers.wrong().empty()) << savers.wrong().size() << " saves, the first: " << savers.wrong().front()
                                      << "\n" << errors_of(srv.stderr_text());
  EXPECT_GT(savers.acked(), 0);
  savers.expect_rows_kept(*w);
  const auto tally = pollers.tally();
  EXPECT_GT(tally.count(200) ? tally.at(200) : 0, 0);
  EXPECT_GT(tally.count(503) ? tally.at(503) : 0, 0) << "the budget was never reached";
  EXPECT_EQ(pollers.without_retry_after(), 0);
  EXPECT_GT(most_let_go(srv.stderr_text()), 0) << "no connection was let go to make room";
  // The budget kept the server off the limit itself: the database and files found descriptors.
  EXPECT_EQ(srv.stderr_text().find("Too many open files"), std::string::npos) << errors_of(srv.stderr_text());
  // It serves on.
  auto r = cbt::testing::http_request(port, "GET", "/api/v1/info-features");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerPastItsBudget, SlowHeadsCannotHoldItAgainstTheSaves) {

  // Twice the budget of heads that never end, each opened again as soon as it is closed. The saves
  // begin once the heads hold the budget: new heads are being refused, or let others go.
  Crowd slow(port, 2 * most, "GET /api/v1/info-features HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (int i = 0; i < 1000 && slow.closed() < 2 * most; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(slow.closed(), 2 * most);
  savers.start(port);
  run_for(20s, savers, 1000);
  savers.stop();

  EXPECT_TRUE(srv.running()) << srv.stderr_text();
  EXPECT_TRUE(savers.wrong().empty()) << savers.wrong().size() << " saves, the first: " << savers.wrong().front()
                                      << "\n" << errors_of(srv.stderr_text());
  EXPECT_EQ(savers.busy(), 0) << "saves refused beside slow heads";
  EXPECT_GT(savers.acked(), 0);
  savers.expect_rows_kept(*w);
  EXPECT_GT(most_let_go(srv.stderr_text()), 0) << "no slow head was let go to make room";
  EXPECT_EQ(srv.stderr_text().find("Too many open files"), std::string::npos) << errors_of(srv.stderr_text());

  // Alone, a head still arriving at its bound is answered 408 and closed.
  slow.stop();
  cbt::testing::HttpClient c("127.0.0.1", port, 30000);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send_raw("GET /api/v1/info-features HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c.wait_closed(5000));
  const auto tally = slow.tally();
  EXPECT_GT(tally.count(0) ? tally.at(0) : 0, 0) << "no slow head was let go";
}

}  // namespace
