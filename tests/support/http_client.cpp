/*
 * A blocking HTTP/1.1 client over one socket, plain or TLS, with helpers for one-shot requests,
 * form bodies, raw sockets and a process's memory. Bytes come in through read_some, fill adds them
 * to buf_, and read_line and read_exact take them from its front, so that whatever arrives beyond
 * one part waits there for the next. A request connects if no socket is open, sends, then reads
 * the head and the body by its framing, and leaves the connection open for another request. The
 * timeout bounds each wait for input, not a whole response.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace cbt::testing {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// One client context per trusted certificate file, shared by every connection that trusts it and
// kept to the end of the process (never destroyed, so never freed after OpenSSL's own clean-up).
SSL_CTX* tls_context(const std::string& ca_file) {
  static std::mutex mu;
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  std::lock_guard lk(mu);
  // A reference into the map: a context made is stored by the assignment itself, and after a
  // failure the slot is null, so the next call tries again.
  SSL_CTX*& ctx = (*contexts)[ca_file];
  if (ctx) return ctx;
  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Without this a client handshake goes through even when the server's certificate does not chain
  // to the trusted file.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
    return nullptr;
  }
  // Reads return after records that carry no data (TLS 1.3 session tickets) instead of blocking
  // past the poll that let them in; an idle connection gives its buffers back.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace

// Owns the SSL object but not the socket: SSL_set_fd leaves the descriptor with its caller, so
// HttpClient::close closes it separately.
struct TlsSession {
  SSL* ssl = nullptr;
  ~TlsSession() {
    if (ssl) SSL_free(ssl);
  }
};

// The first header of that name wins, whatever its case. Lengths are compared first, as
// strncasecmp alone would accept a longer name that merely begins with this one. The pointer is
// into headers and lasts only while they are unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  return nullptr;
}

HttpClient::HttpClient(std::string host, unsigned short port, int timeout_ms)
    : host_(std::move(host)), port_(port), timeout_ms_(timeout_ms) {}

HttpClient::~HttpClient() { close(); }

// Takes effect at the next connect. A non-empty ca_file is what turns TLS on; server_name is sent
// in the handshake, checked against the certificate, and used as the default Host.
void HttpClient::use_tls(std::string ca_file, std::string server_name) {
  ca_file_ = std::move(ca_file);
  server_name_ = std::move(server_name);
}

void HttpClient::bind_to(std::string local_address) { local_address_ = std::move(local_address); }

// Tries the resolved addresses in order and keeps the first that connects. It closes first, so
// bytes buffered from an earlier connection cannot be read as part of a new answer.
bool HttpClient::connect() {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(port_);
  if (::getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0) return false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (!local_address_.empty()) {
      // The port is chosen at connect() as without a bind, for this destination only: a port
      // bound here would be kept from every other connection of the machine (and, closed, for
      // the minute of its TIME_WAIT).
      int one = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      // The local address is read as IPv4, so destinations of another family are passed over when
      // one is set.
      if (ai->ai_family != AF_INET || ::inet_pton(AF_INET, local_address_.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        continue;
      }
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0 || ca_file_.empty()) return fd_ >= 0;

  // The handshake blocks, bounded by the client's timeout.
  timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = tls_context(ca_file_);
  tls_ = new TlsSession;
  tls_->ssl = ctx ? SSL_new(ctx) : nullptr;
  // The expected host name must be set before SSL_connect, because the name is checked during the
  // handshake. A null context ends here too, through the null ssl.
  if (!tls_->ssl || SSL_set_fd(tls_->ssl, fd_) != 1 || SSL_set_tlsext_host_name(tls_->ssl, server_name_.c_str()) != 1 ||
      SSL_set1_host(tls_->ssl, server_name_.c_str()) != 1 || SSL_connect(tls_->ssl) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left in it could make SSL_get_error
    // misjudge a later call, even on another connection.
    ERR_clear_error();
    close();
    return false;
  }
  return true;
}

// May be called repeatedly, as the fields go back to null and -1. The session is freed while its
// descriptor is still open.
void HttpClient::close() {
  delete tls_;
  tls_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    if (tls_) {
      // SSL_write takes an int length, so each call is offered at most 1 MiB and the loop sends
      // the rest.
      const int n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // With MSG_NOSIGNAL, a peer that has gone gives an error here instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns the number of bytes read, 0 when the connection has ended, failed or was never open, and
// -1 when nothing came in time. wait_closed depends on the difference between 0 and -1.
long HttpClient::read_some(char* out, std::size_t n) {
  if (fd_ < 0) return 0;
  while (true) {
    // Bytes OpenSSL has already decrypted are invisible to poll. A 16384-byte record read into a
    // 4096-byte buffer leaves 12288 pending, and polling then could time out with data at hand.
    if (!tls_ || SSL_pending(tls_->ssl) == 0) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms_);
      if (r == 0) return -1;
      if (r < 0) return 0;
    }
    if (!tls_) {
      ssize_t got = ::recv(fd_, out, n, 0);
      return got > 0 ? static_cast<long>(got) : 0;
    }
    const int got = SSL_read(tls_->ssl, out, static_cast<int>(n));
    if (got > 0) return got;
    const int err = SSL_get_error(tls_->ssl, got);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ) return 0;  // a record without data (a session ticket): poll again
  }
}

// False stands for both a timeout and an ended connection; what was buffered before stays in buf_.
bool HttpClient::fill() {
  char tmp[16384];
  const long n = read_some(tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Only CRLF ends a line, and it is removed from the result. On failure a partial line remains in
// buf_.
std::optional<std::string> HttpClient::read_line() {
  while (true) {
    std::size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// Appends to out rather than replacing it, and only once all n bytes are there; on failure out is
// untouched. For n of 0 it succeeds without reading.
bool HttpClient::read_exact(std::size_t n, std::string& out) {
  while (buf_.size() < n)
    if (!fill()) return false;
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<HttpResponse> HttpClient::read_head(bool skip_interim) {
  while (true) {
    auto status_line = read_line();
    if (!status_line) return std::nullopt;
    HttpResponse r;
    // "HTTP/1.1 200 OK"
    std::size_t sp = status_line->find(' ');
    if (sp == std::string::npos) return std::nullopt;
    // For "HTTP/1.1 200 OK", sp is 8, atoi reads from index 9 and stops at the next space, giving
    // 200; sp2 is 12 and the reason is "OK".
    r.status = std::atoi(status_line->c_str() + sp + 1);
    std::size_t sp2 = status_line->find(' ', sp + 1);
    if (sp2 != std::string::npos) r.reason = status_line->substr(sp2 + 1);
    while (true) {
      auto line = read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      std::size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line->substr(0, colon), trim(std::string_view(*line).substr(colon + 1)));
    }
    // 101 is kept as the final answer, because after it the connection changes protocol and no
    // further HTTP head follows.
    if (skip_interim && r.status >= 100 && r.status < 200 && r.status != 101) continue;  // interim answer
    const std::string* te = r.header("Transfer-Encoding");
    r.chunked = te && lower(*te).find("chunked") != std::string::npos;
    return r;
  }
}

// An empty string means the last chunk, its trailers consumed; nullopt means the input failed.
std::optional<std::string> HttpClient::read_chunk() {
  auto size_line = read_line();
  if (!size_line) return std::nullopt;
  // Parsing stops at the first character that is not a hex digit, so a chunk extension is ignored:
  // "1a;x=y" gives 26.
  std::size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
  std::string data;
  if (n == 0) {
    // trailers until the empty line
    while (true) {
      auto l = read_line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
    }
    return data;
  }
  if (!read_exact(n, data)) return std::nullopt;
  std::string crlf;
  // The CRLF after the data is not counted in the chunk size; left in buf_, it would be read as
  // the next size line.
  if (!read_exact(2, crlf)) return std::nullopt;
  return data;
}

std::optional<HttpResponse> HttpClient::read_response(bool head) {
  auto r = read_head();
  if (!r) return std::nullopt;
  // These answers have no body even if a Content-Length says otherwise, as one to HEAD may;
  // reading for it would wait until the timeout.
  bool no_body = head || r->status == 204 || r->status == 304 || (r->status >= 100 && r->status < 200);
  if (no_body) return r;
  // Chunked framing is looked at before Content-Length, which it overrides when both are sent.
  if (r->chunked) {
    while (true) {
      auto c = read_chunk();
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
      // Moved only after the append above, which still needs the text.
      r->chunks.push_back(std::move(*c));
    }
    return r;
  }
  if (const std::string* cl = r->header("Content-Length")) {
    if (!read_exact(std::strtoull(cl->c_str(), nullptr, 10), r->body)) return std::nullopt;
    return r;
  }
  // Until the connection ends.
  while (fill()) {
  }
  r->body = std::move(buf_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buf_.clear();
  return r;
}

std::optional<HttpResponse> HttpClient::request(std::string_view method, std::string_view target,
                                                const HeaderList& headers, std::string_view body) {
  if (fd_ < 0 && !connect()) return std::nullopt;
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Headers given by the caller win: Host and the length are added only when absent, so a test can
  // send its own values.
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") has_host = true;
    if (lower(k) == "content-length" || lower(k) == "transfer-encoding") has_length = true;
    req.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_host) req.append("Host: ").append(server_name_.empty() ? host_ : server_name_).append("\r\n");
  // A POST, PUT or PATCH with an empty body still states a length of 0, while a GET without a body
  // states none.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  if (!send_raw(req)) return std::nullopt;
  return read_response(method == "HEAD");
}

// Reads and discards input until the connection ends; each arrival starts the wait anew. The
// client's own timeout is replaced for the duration, since read_some uses it, and put back
// afterwards.
bool HttpClient::wait_closed(int timeout_ms) {
  if (fd_ < 0) return true;
  int saved = timeout_ms_;
  timeout_ms_ = timeout_ms;
  bool closed = false;
  while (true) {
    char tmp[4096];
    const long n = read_some(tmp, sizeof tmp);
    if (n < 0) break;
    if (n == 0) {
      closed = true;
      break;
    }
  }
  timeout_ms_ = saved;
  return closed;
}

// Consumes nothing. True can also mean that the peer has closed, as poll reports that as readable.
bool HttpClient::has_input(int wait_ms) {
  if (!buf_.empty() || (tls_ && SSL_pending(tls_->ssl) > 0)) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
}

std::optional<HttpResponse> http_request(unsigned short port, std::string_view method, std::string_view target,
                                         const HeaderList& headers, std::string_view body) {
  HttpClient c("127.0.0.1", port);
  HeaderList h = headers;
  // Asks the server to end the connection, which also marks the end of a body sent without a
  // length.
  h.emplace_back("Connection", "close");
  return c.request(method, target, h, body);
}

// The boundary must not occur in any content, and names are written without escaping. For boundary
// B each part opens with "--B" and the body closes with "--B--".
std::string multipart_body(const std::string& boundary, const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

// The caller owns the returned descriptor and must close it; -1 means no connection.
int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// For "VmRSS:   1234 kB", the text after the six-character label goes to stol, which skips the
// blanks and stops before the unit, giving 1234. It returns -1 if the file or the line is absent,
// as for a process that is gone.
long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace cbt::testing
