// The harness that starts real servers for the other tests: a server or a proxy comes up and is
// reached on a port of its own while other sockets of the machine hold ports, including the one
// a server had a moment ago and those a proxy was about to be given.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/nginx_process.hpp"
#include "support/server_process.hpp"

namespace {

using cbt::test::NginxProcess;
using cbt::test::ServerProcess;
using namespace std::chrono_literals;

#define REQUIRE_DB() \
  if (!cbt::test::test_db_available()) GTEST_SKIP() << "no test database"

// A listening socket of the test on `address`:`port` (0: any free port): another program's
// server on a port the harness might have handed out.
class Squatter {
 public:
  explicit Squatter(int port = 0, in_addr_t address = htonl(INADDR_LOOPBACK)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(static_cast<unsigned short>(port));
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Squatter() { ::close(fd_); }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  int port() const { return port_; }  // 0 when it could not listen

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The front end's index, as the server under test answers it: a squatter accepts and never
// answers, so only the server itself passes.
bool answers_index(unsigned short port) {
  cbt::testing::HttpClient c("127.0.0.1", port, 10000);
  auto r = c.request("GET", "/index.html", {{"Connection", "close"}});
  return r && r->status == 200 && r->body.find("<html") != std::string::npos;
}

TEST(Harness, AServerComesUpWhileAnotherSocketHoldsThePortAServerHadJustBefore) {
  REQUIRE_DB();
  int before = 0;
  {
    ServerProcess first;
    ASSERT_TRUE(first.start()) << first.stderr_text();
    before = first.port();
    ASSERT_GT(before, 0);
    EXPECT_TRUE(answers_index(static_cast<unsigned short>(before)));
    first.stop();
  }
  // Another program takes that port, and a few more besides.
  Squatter taken(before);
  ASSERT_EQ(taken.port(), before);
  std::vector<std::unique_ptr<Squatter>> more;
  std::set<int> held{before};
  for (int i = 0; i < 8; ++i) held.insert(more.emplace_back(std::make_unique<Squatter>())->port());

  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  EXPECT_EQ(held.count(srv.port()), 0u) << srv.port();
  EXPECT_TRUE(answers_index(static_cast<unsigned short>(srv.port())));
  // The port the harness took is the one the server wrote down, whole.
  std::ifstream in(srv.dir() + "/port");
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, std::to_string(srv.port()));
}

// A port taken by a listener is refused as nginx binds it (the harness hands nginx ports found
// free, having no other way): nginx is started again on others and reaches the server.
TEST(Harness, AProxyComesUpWhenThePortsItWasGivenAreTaken) {
  REQUIRE_DB();
  if (!NginxProcess::installed()) GTEST_SKIP() << "nginx is not installed";
  ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  // nginx listens on every address, as the shipped site says: so do the ports' holders.
  Squatter http(0, htonl(INADDR_ANY)), https(0, htonl(INADDR_ANY));
  ASSERT_GT(http.port(), 0);
  ASSERT_GT(https.port(), 0);

  NginxProcess proxy(srv.port());
  proxy.set_first_ports(http.port(), https.port());
  ASSERT_TRUE(proxy.start()) << proxy.error_text();
  EXPECT_NE(proxy.http_port(), http.port());
  EXPECT_NE(proxy.https_port(), https.port());
  cbt::testing::HttpClient c("127.0.0.1", static_cast<unsigned short>(proxy.https_port()), 10000);
  c.use_tls(proxy.ca_file(), proxy.server_name());
  auto r = c.request("GET", "/index.html", {{"Connection", "close"}});
  ASSERT_TRUE(r) << proxy.error_text();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
