// The connection budget (ServerOptions::max_connections) and the open-file limit: past the budget
// the longest-idle kept-alive connection makes room for a new one, a connection whose next
// request has begun is not idle, then a head still arriving goes, a new silent connection only
// after its grace, and with none of them a new connection hears 503 at once while the requests in
// flight finish; a head still arriving at its bound hears 408; many times the budget of clients
// that come and go leave the server serving; at the limit itself the spare descriptor takes the
// waiting connection to serve it or answer it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <atomic>
#include <thread>
#include <vector>

#include "test_server.hpp"

namespace cbt::http {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::TestServer;
using namespace std::chrono_literals;

std::unique_ptr<HttpClient> answered_once(unsigned short port) {
  auto c = std::make_unique<HttpClient>("127.0.0.1", port, 3000);
  auto r = c->request("GET", "/a");
  return r && r->status == 200 ? std::move(c) : nullptr;
}

TEST(ConnectionBudget, PastItTheLongestIdleConnectionMakesRoom) {
  ServerOptions o;
  o.max_connections = 4;
  // One I/O thread: each connection is listed idle before the next is accepted, so the order of
  // the clients is the order of their idleness.
  o.io_threads = 1;
  TestServer s(o);
  s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
  s.start();
  std::vector<std::unique_ptr<HttpClient>> c;
  for (int i = 0; i < 4; ++i) {
    c.push_back(answered_once(s.port));
    ASSERT_TRUE(c.back()) << i;
  }
  // The eldest has begun its next request (whole lines of it, which the parser has taken out of
  // the read buffer): not idle, so the next eldest goes in its place.
  ASSERT_TRUE(c[0]->send_raw("GET /a HTTP/1.1\r\n"));
  auto fifth = answered_once(s.port);
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(c[1]->wait_closed(3000));
  ASSERT_TRUE(c[0]->send_raw("Host: x\r\n\r\n"));
  auto r0 = c[0]->read_response();
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->status, 200);
  // c[0] is idle again, now the newest but one: c[2] is the eldest.
  auto sixth = answered_once(s.port);
  ASSERT_TRUE(sixth);
  EXPECT_TRUE(c[2]->wait_closed(3000));
  EXPECT_FALSE(c[3]->wait_closed(100));
  EXPECT_FALSE(c[0]->wait_closed(0));
}

TEST(ConnectionBudget, WithNoneIdleANewConnectionHears503AndRequestsInFlightFinish) {
  ServerOptions o;
  o.max_connections = 2;
  o.worker_threads = 4;
  TestServer s(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  s.router().get("/slow", {}, [&, released](Request&, Response& res) {
    {
      std::lock_guard lk(mu);
      ++running;
      cv.notify_all();
    }
    released.wait_for(10s);
    res.text(200, "done");
  });
  s.start();
  HttpClient a("127.0.0.1", s.port, 5000), b("127.0.0.1", s.port, 5000);
  ASSERT_TRUE(a.connect() && a.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.connect() && b.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running == 2; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  HttpClient late("127.0.0.1", s.port, 3000);
  ASSERT_TRUE(late.connect() && late.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto busy = late.read_response();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  ASSERT_NE(busy->header("Retry-After"), nullptr);
  EXPECT_EQ(*busy->header("Retry-After"), "1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(late.wait_closed(3000));
  release.set_value();
  for (HttpClient* c : {&a, &b}) {
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
}

// Past the budget the idle connections go before a head still arriving, and a request in flight
// never goes: with none left that may go, a new connection is refused.
TEST(ConnectionBudget, PastItAHeadStillArrivingGoesAfterTheIdleOnes) {
  ServerOptions o;
  o.max_connections = 2;
  o.io_threads = 1;  // each connection's bytes are taken before the next connection is served
  o.fresh_grace = 60s;
  TestServer s(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running{0};
  s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
  s.router().get("/held", {}, [&, released](Request&, Response& res) {
    ++running;
    released.wait_for(10s);
    res.text(200, "held");
  });
  s.start();
  HttpClient head("127.0.0.1", s.port, 5000);
  ASSERT_TRUE(head.connect() && head.send_raw("GET /a HTTP/1.1\r\nHost: x\r\n"));
  auto idle = answered_once(s.port);
  ASSERT_TRUE(idle);
  // The idle one goes first.
  HttpClient third("127.0.0.1", s.port, 5000);
  ASSERT_TRUE(third.connect() && third.send_raw("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle->wait_closed(3000));
  for (int i = 0; i < 300 && running.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running.load(), 1);
  EXPECT_FALSE(head.wait_closed(0));
  // With none idle, the head still arriving goes.
  auto fourth = answered_once(s.port);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(head.wait_closed(3000));
  // Now only the request in flight and an idle one hold places: the idle one goes again, and the
  // one in flight is answered.
  auto fifth = answered_once(s.port);
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(fourth->wait_closed(3000));
  release.set_value();
  auto r = third.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held");
}

// A new connection that has sent nothing is about to send its first request: it is idle to the
// budget only once its grace is over.
TEST(ConnectionBudget, ANewSilentConnectionMayGoOnlyAfterItsGrace) {
  for (auto grace : {60s, 0s}) {
    ServerOptions o;
    o.max_connections = 1;
    o.io_threads = 1;  // the silent one is accepted and waiting before the next is accepted
    o.fresh_grace = grace;
    TestServer s(o);
    s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
    s.start();
    HttpClient silent("127.0.0.1", s.port, 3000);
    ASSERT_TRUE(silent.connect());
    HttpClient next("127.0.0.1", s.port, 3000);
    auto r = next.request("GET", "/a");
    ASSERT_TRUE(r) << grace.count();
    if (grace > 0s) {
      EXPECT_EQ(r->status, 503);
      EXPECT_FALSE(silent.wait_closed(100));
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(silent.wait_closed(3000));
    }
  }
}

// A head still arriving at its bound is answered 408 and closed, within the budget too; one that
// keeps its bound, however slowly it came, is served.
TEST(ConnectionBudget, AHeadStillArrivingAtItsBoundHears408) {
  ServerOptions o;
  o.head_timeout = 300ms;
  TestServer s(o);
  s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
  s.start();
  HttpClient slow("127.0.0.1", s.port, 5000);
  ASSERT_TRUE(slow.connect() && slow.send_raw("GET /a HTTP/1.1\r\nHost: x\r\n"));
  auto r = slow.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  ASSERT_NE(r->header("Connection"), nullptr);
  EXPECT_EQ(*r->header("Connection"), "close");
  EXPECT_TRUE(slow.wait_closed(3000));

  HttpClient pieces("127.0.0.1", s.port, 5000);
  ASSERT_TRUE(pieces.connect());
  for (const char* part : {"GET /a HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}) ASSERT_TRUE(pieces.send_raw(part));
  r = pieces.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Many times the budget of clients that come and go, kept-alive ones sending their next request
// as soon as the last is answered (so that connections are let go while their next request
// arrives) beside ones that close after each answer, new ones let go at once: every answer is 200
// or 503 with Retry-After, and the server serves on. Under the sanitizers this is the test of
// letting go while a completion of the connection is still queued.
TEST(ConnectionBudget, ManyTimesTheBudgetOfClientsThatComeAndGoLeaveItServing) {
  ServerOptions o;
  o.max_connections = 8;
  o.io_threads = 3;
  o.fresh_grace = 0s;
  TestServer s(o);
  s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
  s.start();
  constexpr int kClients = 64, kRequests = 150;
  std::atomic<int> ok{0}, busy{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, kept = i % 2 == 0] {
      HttpClient c("127.0.0.1", s.port, 5000);
      for (int n = 0; n < kRequests; ++n) {
        HeaderList h;
        if (!kept) h.emplace_back("Connection", "close");
        auto r = c.request("GET", "/a", h);
        if (!r) {
          c.close();  // let go before its answer: the client comes again
          continue;
        }
        if (r->status == 200) {
          ++ok;
        } else if (r->status == 503 && r->header("Retry-After")) {
          ++busy;
        } else {
          ++wrong;
        }
        if (!kept || r->status != 200) c.close();
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(ok.load(), 0);
  auto last = answered_once(s.port);
  ASSERT_TRUE(last);
}

// Lowers this process's soft open-file limit to a few above what is open and fills the rest, so
// that the server, in this process too, finds the limit reached; puts everything back after.
class DescriptorsFilled {
 public:
  DescriptorsFilled() {
    // The log's writer thread is started now: the sanitizers' checks of a new thread want a
    // descriptor of their own.
    cbt::hai::Flush();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit low = saved_;
    low.rlim_cur = limit_ = static_cast<rlim_t>(highest + 64);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsFilled() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_ && !fillers_.empty(); }
  rlim_t limit() const { return limit_; }
  // Descriptors open in this process (-1 when not one is free to look).
  static int open_now() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the listing's own
  }
  // Gives one descriptor back, for a client's socket.
  void free_one() {
    ::close(fillers_.back());
    fillers_.pop_back();
  }

 private:
  rlimit saved_{};
  rlim_t limit_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(ConnectionBudget, AtTheOpenFileLimitTheSpareDescriptorAnswersAtOnce) {
  TestServer s;  // no budget: only the limit itself
  s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
  s.start();
  // An answered request and a refused one first, their connections then gone on both sides: what
  // the server makes for them for the first time (threads, answers) is made before the limit is
  // reached, for the sanitizers, whose checks of a type seen for the first time want descriptors.
  const int before = DescriptorsFilled::open_now();
  ASSERT_TRUE(answered_once(s.port));
  {
    HttpClient bad("127.0.0.1", s.port, 3000);
    auto r = testing::raw_exchange(bad, "NOT HTTP\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  for (int k = 0; k < 300 && DescriptorsFilled::open_now() != before; ++k) std::this_thread::sleep_for(10ms);
  DescriptorsFilled filled;
  ASSERT_TRUE(filled.ok());
  filled.free_one();
  // Twice: once the refused client has closed, the spare is taken again and the descriptor it
  // left is the one free (the next client's).
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    HttpClient c("127.0.0.1", s.port, 3000);
    auto r = c.request("GET", "/a");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 503) << i;
    ASSERT_NE(r->header("Retry-After"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(c.wait_closed(3000));
    c.close();
    const auto want = static_cast<int>(filled.limit()) - 1;
    for (int k = 0; k < 300 && DescriptorsFilled::open_now() != want; ++k) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(DescriptorsFilled::open_now(), want) << i;
  }
}

TEST(ConnectionBudget, AtTheOpenFileLimitAnIdleConnectionMakesRoom) {
  TestServer s;
  s.router().get("/a", {}, [](Request&, Response& res) { res.text(200, "a"); });
  s.start();
  auto idle = answered_once(s.port);
  ASSERT_TRUE(idle);
  DescriptorsFilled filled;
  ASSERT_TRUE(filled.ok());
  filled.free_one();
  HttpClient c("127.0.0.1", s.port, 3000);
  auto r = c.request("GET", "/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle->wait_closed(3000));
}

}  // namespace
}  // namespace cbt::http
