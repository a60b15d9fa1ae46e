// Websocket frames written by hand, as a hostile client sends them, and the close code the server
// answers with (RFC 6455 §7.4 and §8.1).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "test_server.hpp"

namespace cbt::http {
namespace {

using testing::TestServer;

// A client frame: FIN bit, opcode, payload, masked with a fixed key as a client must.
std::string frame(bool fin, unsigned opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const unsigned char key[4] = {0x1F, 0x2E, 0x3D, 0x4C};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}
std::string text(const std::string& p, bool fin = true) { return frame(fin, 0x1, p); }
std::string more(const std::string& p, bool fin = true) { return frame(fin, 0x0, p); }
std::string close_with(unsigned code, const std::string& reason = "") {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return frame(true, 0x8, p + reason);
}

class RawWs {
 public:
  explicit RawWs(unsigned short port) : fd_(cbt::testing::connect_loopback(port)) {}
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool handshake() {
    const std::string req =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send(req)) return false;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return false;
    const bool ok = buf_.rfind("HTTP/1.1 101", 0) == 0;
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    return ok;
  }

  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The code of the server's close frame, skipping any other frame (1005 for a close without
  // one); nullopt when the connection ends without a close frame or none comes in time.
  std::optional<unsigned> close_code() {
    while (true) {
      while (buf_.size() < 2)
        if (!fill()) return std::nullopt;
      const auto b0 = static_cast<unsigned char>(buf_[0]), b1 = static_cast<unsigned char>(buf_[1]);
      std::size_t len = b1 & 0x7F, at = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!fill()) return std::nullopt;
        len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
        at = 4;
      }
      while (buf_.size() < at + len)
        if (!fill()) return std::nullopt;
      const std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      if ((b0 & 0x0F) != 0x8) continue;
      if (payload.size() < 2) return 1005u;
      return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    }
  }

  // Whether the server ends the connection (after its close frame, if any) with nothing coming
  // for `quiet_ms` before the end.
  bool ends(int quiet_ms = 5000) {
    while (fill(quiet_ms)) {
    }
    return eof_;
  }

 private:
  bool fill(int wait_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Each row ends with a normal close where the frames before it are valid: the server's echo of
// 1000 then shows they were taken.
TEST(WebsocketFrames, CloseCodesAndUtf8AreJudgedAsTheProtocolSays) {
  TestServer s;
  s.router().websocket("/ws", {}, [](std::shared_ptr<WsConnection>, const Request&) {});
  s.start();
  const std::string ping = frame(true, 0x9, "p");
  struct Case {
    const char* name;
    std::string frames;
    unsigned want;
  } cases[] = {
      // Close codes: those in use are echoed, the reserved and undefined ones fail with 1002.
      {"normal", close_with(1000), 1000},
      {"going away", close_with(1001), 1001},
      {"unsupported data", close_with(1003), 1003},
      {"policy", close_with(1008), 1008},
      {"try again later", close_with(1013), 1013},
      {"registered 3000", close_with(3000), 3000},
      {"private 4999", close_with(4999), 4999},
      {"with a reason", close_with(1000, "bye"), 1000},
      {"no code", frame(true, 0x8, ""), 1000},
      {"0", close_with(0), 1002},
      {"999", close_with(999), 1002},
      {"1004", close_with(1004), 1002},
      {"1005 (never sent)", close_with(1005), 1002},
      {"1006 (never sent)", close_with(1006), 1002},
      {"1015 (never sent)", close_with(1015), 1002},
      {"1016", close_with(1016), 1002},
      {"2999", close_with(2999), 1002},
      {"5000", close_with(5000), 1002},
      {"65535", close_with(65535), 1002},
      {"one byte of code", frame(true, 0x8, "\x03"), 1002},
      {"reason not UTF-8", close_with(1000, "\xC3\x28"), 1002},
      // UTF-8 of text messages, judged over all their fragments.
      {"valid text", text("caf\xC3\xA9") + close_with(1000), 1000},
      {"sequence split over two fragments", text("\xCE", false) + more("\xBA") + close_with(1000), 1000},
      {"split, a ping between", text("\xE2\x82", false) + ping + more("\xAC") + close_with(1000), 1000},
      {"binary is not text", frame(true, 0x2, "\xFF\xFE") + close_with(1000), 1000},
      {"invalid byte", text("a\xFF"), 1007},
      {"surrogate", text("\xED\xA0\x80"), 1007},
      {"overlong", text("\xC0\xAF"), 1007},
      {"cut sequence in a single frame", text("a\xCE"), 1007},
      {"cut sequence, non-empty last fragment", text("\xF0\x9F", false) + more("\x98"), 1007},
      {"cut sequence, empty last fragment", text("\xCE", false) + more(""), 1007},
      {"cut sequence, empty fragments after it", text("\xE2\x82", false) + more("", false) + more(""), 1007},
      {"cut sequence, a ping before the empty last fragment", text("\xCE", false) + ping + more(""), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWs ws(s.port);
    ASSERT_TRUE(ws.handshake());
    ASSERT_TRUE(ws.send(c.frames));
    EXPECT_EQ(ws.close_code(), std::optional<unsigned>(c.want));
    // The connection ends right after the server's close frame: after a failure it does not wait
    // for the client's own close (RFC 6455 §7.1.7), which never comes here.
    EXPECT_TRUE(ws.ends(1000));
  }
}

}  // namespace
}  // namespace cbt::http
