// The real binary's reading of raw request heads: framing (transfer codings, Content-Length,
// HTTP/1.0), Host, bounded chunk lines, and routes decided on the head whatever the method. Each
// case is written as an attacker would send it, and judged by its answer and by whether the
// connection ends after it (a hidden request behind the body must never be answered).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace cbt::test {
namespace {

using cbt::testing::HttpClient;
using namespace std::chrono_literals;

using cbt::testing::rss_kb;

// A request that a reader framing by Content-Length (or taking no body) would end early, leaving
// this behind it as a request of its own.
const std::string kHidden = "GET /api/v1/info-features HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kFollowUp = "GET /api/v1/info-features HTTP/1.1\r\nHost: x\r\n\r\n";

std::string sign_in(const std::string& headers) {
  return "POST /api/v1/token/generate HTTP/1.1\r\nContent-Type: application/json\r\n" + headers + "\r\n";
}
std::string features(const std::string& version, const std::string& headers) {
  return "GET /api/v1/info-features HTTP/" + version + "\r\n" + headers + "\r\n";
}

struct Case {
  std::string name;
  std::string raw;
  int status;
  bool closes;
};

TEST(FrontDoor, RawHeadsAreFramedStrictlyAndRefusalsClose) {
  if (!test_db_available()) GTEST_SKIP() << "no test database";
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  const auto port = static_cast<unsigned short>(srv.port());
  const std::string chunked_body = "5;name=\"va l\";x\r\nhello\r\n0\r\n\r\n";
  const std::string big(64 * 1024, 'a');

  const std::vector<Case> cases = {
      // Transfer codings: a single final chunked only; never beside Content-Length.
      {"gzip beside Content-Length", sign_in("Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n") +
                                         "0\r\n\r\n" + kHidden, 400, true},
      {"chunked then identity beside Content-Length",
       sign_in("Host: x\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n") + "0\r\n\r\n" + kHidden,
       400, true},
      {"chunked beside Content-Length", sign_in("Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n") +
                                            "0\r\n\r\n" + kHidden, 400, true},
      {"Content-Length before chunked", sign_in("Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
                                            "0\r\n\r\n" + kHidden, 400, true},
      {"gzip alone", sign_in("Host: x\r\nTransfer-Encoding: gzip\r\n") + "0\r\n\r\n" + kHidden, 400, true},
      {"empty coding list", sign_in("Host: x\r\nTransfer-Encoding: ,\r\n") + "0\r\n\r\n" + kHidden, 400, true},
      {"chunked twice", sign_in("Host: x\r\nTransfer-Encoding: chunked, chunked\r\n") + chunked_body, 400, true},
      {"chunked on two lines", sign_in("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
                                   chunked_body, 400, true},
      {"chunked with a parameter", sign_in("Host: x\r\nTransfer-Encoding: chunked;q=1\r\n") + chunked_body, 400,
       true},
      {"gzip before chunked", sign_in("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n") + chunked_body, 501, true},
      {"unknown coding before chunked on its own line",
       sign_in("Host: x\r\nTransfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n") + chunked_body, 501, true},
      {"chunked, any letter case, empty list elements",
       features("1.1", "Host: x\r\nTransfer-Encoding: , ChunKed\r\n") + chunked_body, 200, false},
      // HTTP/1.0: a body framed by Transfer-Encoding ends the connection after its answer.
      {"HTTP/1.0 chunked keep-alive",
       features("1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n") + chunked_body, 200, true},
      {"HTTP/1.0 keep-alive without a body", features("1.0", "Connection: keep-alive\r\n"), 200, false},
      // Host: exactly one, of valid syntax (none needed before HTTP/1.1).
      {"two Host lines", features("1.1", "Host: x\r\nHost: y\r\n"), 400, true},
      {"Host with a space and a slash", features("1.1", "Host: a b/c\r\n"), 400, true},
      {"Host with letters in its port", features("1.1", "Host: x:80a\r\n"), 400, true},
      {"Host with an open bracket", features("1.1", "Host: [::1\r\n"), 400, true},
      {"Host with userinfo", features("1.1", "Host: u@x\r\n"), 400, true},
      {"no Host in HTTP/1.1", features("1.1", ""), 400, true},
      {"Host an IPv6 literal with a port", features("1.1", "Host: [::1]:8080\r\n"), 200, false},
      {"Host a name with an empty port", features("1.1", "Host: sekolah.test:\r\n"), 200, false},
      {"HTTP/1.0 without Host", features("1.0", "Connection: keep-alive\r\n"), 200, false},
      // Chunk lines and trailers are bounded, and refused beyond the bound.
      {"long chunk extension", features("1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n") + "5;" + big +
                                   "\r\nhello\r\n0\r\n\r\n", 400, true},
      {"chunk size led by many zeros", features("1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n") +
                                           std::string(64 * 1024, '0') + "5\r\nhello\r\n0\r\n\r\n", 400, true},
      {"long trailer", features("1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n") + "0\r\nX-Pad: " + big +
                           "\r\n\r\n", 400, true},
      // The route and its guards decide on the head, GET included: the body is never waited for.
      {"guarded GET whose body is never sent", "GET /api/v1/matpels HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n",
       401, true},
      {"guarded GET without a body", "GET /api/v1/matpels HTTP/1.1\r\nHost: x\r\n\r\n", 401, false},
      {"unknown GET path whose body is never sent",
       "GET /no/such/page HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n", 404, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient cl("127.0.0.1", port, 3000);
    ASSERT_TRUE(cl.connect());
    ASSERT_TRUE(cl.send_raw(c.raw));
    auto r = cl.read_response();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.closes) {
      // Nothing more is answered (the hidden request least of all), and the connection ends.
      EXPECT_FALSE(cl.read_response()) << "a second answer";
      EXPECT_TRUE(cl.wait_closed(3000));
    } else {
      ASSERT_TRUE(cl.send_raw(kFollowUp));
      auto next = cl.read_response();
      ASSERT_TRUE(next) << "the connection did not stay open";
      EXPECT_EQ(next->status, 200);
    }
  }

  // Every refusal made before any middleware ran has its access-log line, with its method, path
  // and status.
  std::map<std::string, int> want;
  for (const auto& c : cases) {
    if (c.status != 400 && c.status != 501) continue;
    const std::string method = c.raw.substr(0, c.raw.find(' '));
    const std::size_t p = c.raw.find(' ') + 1;
    const std::string path = c.raw.substr(p, c.raw.find(' ', p) - p);
    ++want["\"method\":\"" + method + "\",\"path\":\"" + path + "\",\"status\":" + std::to_string(c.status) + ","];
  }
  std::map<std::string, int> got;
  for (int i = 0; i < 50 && got != want; ++i) {
    if (i) std::this_thread::sleep_for(100ms);  // the log queue's writer runs on its own
    got.clear();
    const std::string out = srv.stdout_text();
    for (const auto& [needle, n] : want)
      for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++got[needle];
  }
  EXPECT_EQ(got, want) << srv.stdout_text();
}

// A raw connection that sends without blocking, to stream a body while watching for the answer.
class Streamer {
 public:
  explicit Streamer(unsigned short port) : fd_(cbt::testing::connect_loopback(port)) {}
  ~Streamer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends head, then filler until `limit` bytes of it went out, the answer began to arrive or the
  // server stopped taking bytes. Returns how many bytes of filler went out.
  std::size_t stream(const std::string& head, char filler, std::size_t limit) {
    if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
    const std::string block(256 * 1024, filler);
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (sent < limit && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0) break;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
      if (!(p.revents & POLLOUT)) continue;
      ssize_t n = ::send(fd_, block.data(), std::min(block.size(), limit - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // The answer's status line ("" when none came).
  std::string status_line() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

// A chunk-size line that never ends (a long extension, or a size of endless leading zeros) is
// refused after its first few KiB: the client can send hundreds of MiB, the server holds none of
// them. The unguarded sign-in route and any GET route are where such a body could arrive.
TEST(FrontDoor, AnEndlessChunkLineIsRefusedBeforeItIsHeld) {
  if (!test_db_available()) GTEST_SKIP() << "no test database";
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  const auto port = static_cast<unsigned short>(srv.port());
  constexpr std::size_t kOffered = 256ull * 1024 * 1024;
  struct Form {
    std::string head;
    char filler;
  } forms[] = {
      {sign_in("Host: x\r\nTransfer-Encoding: chunked\r\n") + "5;", 'a'},
      {features("1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n"), '0'},
  };
  // Once each with a little more than the bound first, so that what the first requests cost is
  // not counted: the threads' allocator caches and the like, which under the sanitizers come to
  // some 40 MiB. A line held would grow the server again by what was sent.
  for (const auto& f : forms) {
    Streamer s(port);
    ASSERT_TRUE(s.ok());
    s.stream(f.head, f.filler, 64 * 1024);
    ASSERT_EQ(s.status_line(), "HTTP/1.1 400 Bad Request") << f.head;
  }
  const long before = rss_kb(srv.pid());
  ASSERT_GT(before, 0);
  for (const auto& f : forms) {
    Streamer s(port);
    ASSERT_TRUE(s.ok());
    const std::size_t sent = s.stream(f.head, f.filler, kOffered);
    // What went out before the answer is what the socket buffers and the server's short drain
    // take, a small part of what was offered.
    EXPECT_LT(sent, 48ull * 1024 * 1024) << f.head;
    EXPECT_EQ(s.status_line(), "HTTP/1.1 400 Bad Request") << f.head;
    const long after = rss_kb(srv.pid());
    EXPECT_LT(after - before, 16 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
  }
}

}  // namespace
}  // namespace cbt::test
