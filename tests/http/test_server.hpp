#pragma once
// A server on a free loopback port for the tests of this folder, plus a pipe to capture what a
// middleware writes to a descriptor.
#include "util/hai/hai.hpp"
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "http/server.hpp"
#include "support/http_client.hpp"

namespace cbt::http::testing {

using cbt::testing::HeaderList;
using cbt::testing::HttpClient;
using cbt::testing::HttpResponse;

struct TestServer {
  Server server;
  unsigned short port = 0;
  explicit TestServer(ServerOptions o = {}) : server(std::move(o)) {}
  ~TestServer() { server.stop(); }
  Router& router() { return server.router(); }
  void start() { port = server.start("127.0.0.1", "0"); }
  std::optional<HttpResponse> get(std::string_view target, const HeaderList& h = {}) {
    return cbt::testing::http_request(port, "GET", target, h);
  }
  std::optional<HttpResponse> call(std::string_view method, std::string_view target, const HeaderList& h = {},
                                   std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, h, body);
  }
};

// Connects c, sends raw as it stands (a malformed or refused request) and reads the answer.
inline std::optional<HttpResponse> raw_exchange(HttpClient& c, std::string_view raw) {
  if (!c.connect() || !c.send_raw(raw)) return std::nullopt;
  return c.read_response();
}

// The read end collects everything written to fd().
class Capture {
 public:
  Capture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Capture() {
    cbt::hai::Flush();  // queued lines must not reach a descriptor number used again later
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Everything written so far (waits up to wait_ms for the first bytes).
  std::string drain(int wait_ms = 1000) {
    cbt::hai::Flush();
    std::string out;
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2];
};

}  // namespace cbt::http::testing
