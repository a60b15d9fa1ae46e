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

#include <string>

namespace cbt::test {

class NginxProcess {
 public:
  // Whether Debian's nginx is installed (tests skip when it is not).
  static bool installed();

  explicit NginxProcess(int upstream_port);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Writes the configuration (throws std::runtime_error when a shipped file no longer holds a text
  // that is replaced), starts nginx in the foreground and waits until both ports accept.
  bool start();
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

  std::string dir_, cert_, key_, server_name_;
  int upstream_port_, http_port_ = 0, https_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cbt::test
