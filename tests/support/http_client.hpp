#pragma once
// A small blocking HTTP/1.1 client over plain POSIX sockets, for tests: raw bytes or ordinary
// requests, answers with Content-Length, chunked or until-close bodies, one connection that may
// be kept alive; over TLS (OpenSSL) when asked.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cbt::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// struct ssl_st of OpenSSL, kept out of the tests that include this header.
struct TlsSession;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;                 // chunks joined
  std::vector<std::string> chunks;  // the chunks of a chunked body, in order
  bool chunked = false;

  // Case-insensitive; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient(std::string host, unsigned short port, int timeout_ms = 10000);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Before connect(): speak TLS, verifying the server's certificate against the PEM file ca_file
  // and the name server_name, which also goes out as SNI and as the Host of request().
  void use_tls(std::string ca_file, std::string server_name);
  // Before connect(): the local address the connection comes from ("127.0.0.2": a client other
  // than the loopback address a proxy in between uses).
  void bind_to(std::string local_address);

  bool connect();  // (re)connects (and completes the TLS handshake); false when it cannot
  void close();
  bool connected() const { return fd_ >= 0; }

  // Sends bytes as they are; false when the connection is gone.
  bool send_raw(std::string_view bytes);
  // Reads one answer; nullopt on timeout or when the connection ends before a whole answer.
  // head: the answer to a HEAD request (no body whatever the headers say).
  std::optional<HttpResponse> read_response(bool head = false);
  // Reads the status line and headers only; the body is left for read_chunk(). Interim (1xx)
  // answers are skipped unless skip_interim is false.
  std::optional<HttpResponse> read_head(bool skip_interim = true);
  // The next chunk of a chunked body; "" at the last chunk, nullopt on error or timeout.
  std::optional<std::string> read_chunk();

  // Sends a request (Host and Content-Length added) on the kept-alive connection, connecting
  // when needed, and reads the answer.
  std::optional<HttpResponse> request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                                      std::string_view body = {});

  // True when the server closed the connection (EOF or reset) within the timeout.
  bool wait_closed(int timeout_ms);
  // True when bytes of an answer (or the connection's end) have arrived within wait_ms.
  bool has_input(int wait_ms);

 private:
  bool fill();  // reads more bytes into buf_; false on EOF, error or timeout
  // One read of at most n bytes into out, waiting up to timeout_ms_: the count, 0 at the end of
  // the stream or on error, -1 on timeout.
  long read_some(char* out, std::size_t n);
  std::optional<std::string> read_line();
  bool read_exact(std::size_t n, std::string& out);

  std::string host_;
  unsigned short port_;
  int timeout_ms_;
  int fd_ = -1;
  std::string buf_;
  std::string ca_file_, server_name_, local_address_;
  TlsSession* tls_ = nullptr;
};

// One request on a fresh connection (Connection: close).
std::optional<HttpResponse> http_request(unsigned short port, std::string_view method, std::string_view target,
                                         const HeaderList& headers = {}, std::string_view body = {});

// A multipart/form-data body: parts are {name, filename (empty for a text field), content}.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content;
  std::string content_type;
};
std::string multipart_body(const std::string& boundary, const std::vector<FormPart>& parts);

// A plain TCP connection to 127.0.0.1:port (blocking, close-on-exec); -1 when it cannot be made.
// The caller owns the descriptor.
int connect_loopback(unsigned short port);

// Kilobytes of resident memory of a process (-1 when it cannot be read).
long rss_kb(int pid);

}  // namespace cbt::testing
