#pragma once
// A blocking websocket client of the tests: connects to /ws/message on loopback and reads the
// server's text frames one at a time.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace wstest {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsClient {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};

  // rcvbuf > 0 shrinks the client's receive buffer (a peer that reads slowly).
  beast::error_code connect(unsigned short port, const std::string& act, int rcvbuf = 0) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.open(net::ip::tcp::v4(), ec);
    if (rcvbuf > 0) ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.handshake("127.0.0.1", "/ws/message?act=" + act, ec);
    beast::get_lowest_layer(ws).expires_never();
    return ec;
  }
  // The next text frame; nullopt when none comes in time (the client is then done) or the
  // socket ends.
  std::optional<std::string> next(std::chrono::milliseconds within = 5s) {
    beast::flat_buffer b;
    std::optional<beast::error_code> result;
    ws.async_read(b, [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run_for(within);
    if (!result) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      ioc.restart();
      ioc.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
};

}  // namespace wstest
