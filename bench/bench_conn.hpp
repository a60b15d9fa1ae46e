#pragma once
// A kept-alive HTTP/1.1 client connection on loopback for the benchmarks: sends a request as it
// stands and reads whole answers (Content-Length bodies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// One kept-alive connection that sends a fixed request and reads whole answers.
class Conn {
 public:
  explicit Conn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status of the answer (0 when the connection failed).
  int round_trip(const std::string& request) {
    if (fd_ < 0) return 0;
    for (std::size_t off = 0; off < request.size();) {
      auto n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      auto head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t len = 0;
        auto cl = find_ci(buf_.substr(0, head_end), "content-length:");
        if (cl != std::string::npos) len = std::strtoul(buf_.c_str() + cl + 15, nullptr, 10);
        if (buf_.size() >= head_end + 4 + len) {
          int status = std::atoi(buf_.c_str() + 9);
          body_ = buf_.substr(head_end + 4, len);
          buf_.erase(0, head_end + 4 + len);
          return status;
        }
      }
      char tmp[16384];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return 0;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  static std::size_t find_ci(const std::string& hay, std::string_view needle) {
    std::string low = hay;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.find(needle);
  }
  int fd_ = -1;
  std::string buf_;

 public:
  std::string body_;  // of the last answer
};

}  // namespace
