#pragma once
// Debian's nginx running the proxy files of deploy/nginx exactly as shipped, in a fresh folder:
// only its ports, its paths (pid, logs, temporary files, the included site) and the certificate
// are replaced, each replacement of a text that must stand in the file once. The certificate is
// made here (P-256, for the site's server_name) and is the one a client trusts.
//
//   cbt::test::NginxProcess proxy(srv.port());   // in front of the server on 127.0.0.1:port
//   ASSERT_TRUE(proxy.start()) << proxy.error_text();
//   HttpClient c("127.0.0.1", proxy.https_port());
//   c.use_tls(proxy.ca_file(), proxy.server_name());
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace cbt::test {

class NginxProcess {
 public:
  // Whether Debian's nginx is installed (tests skip when it is not).
  static bool installed();

  explicit NginxProcess(int upstream_port);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Attempts start() makes when nginx cannot bind the ports it was given.
  static constexpr int kAttempts = 5;

  // Writes the configuration (throws std::runtime_error when a shipped file no longer holds a text
  // that is replaced), starts nginx in the foreground and waits until it listens on both ports.
  // The ports are found free just before; when one was taken by then and nginx cannot bind it,
  // nginx is started again on others (kAttempts in all).
  bool start();
  // The HTTP and HTTPS ports the first attempt of start() gives nginx, in place of free ones: how
  // a test of this harness hands it ports that are taken.
  void set_first_ports(int http, int https) { first_ports_ = std::pair{http, https}; }
  void stop();

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const std::string& ca_file() const { return cert_; }
  const std::string& server_name() const { return server_name_; }
  const std::string& dir() const { return dir_; }
  std::string access_log() const;  // the site's access log
  std::string error_text() const;  // nginx's error log and its standard error

 private:
  bool start_once();
  bool bind_failed() const;  // the logs of the last attempt say a port was taken

  std::string dir_, cert_, key_, server_name_;
  int upstream_port_, http_port_ = 0, https_port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::pair<int, int>> first_ports_;
};

}  // namespace cbt::test
