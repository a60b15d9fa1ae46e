/*
 * Blocking sockets and plain threads carry the server: one thread accepts and hands each
 * connection to a worker of its own, which reads a request, records it, looks up its handler and
 * writes the scripted reply, again and again while the connection is kept. The io_context is never
 * run, since every call is synchronous. Tests add routes and read the records while workers run,
 * so one mutex guards the shared lists. The functions at the end build provider-shaped JSON bodies
 * to put in replies.
 */
#include "fake/fake_http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "util/json.hpp"

namespace cbt::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal sizes are checked first because std::equal takes its length from k alone and would
    // read past a shorter name. With repeated headers the first one is returned, as a pointer into
    // this record.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &v;
  }
  return nullptr;
}

struct Route {
  std::string method, prefix;
  FakeHttpServer::Handler handler;
};

struct FakeHttpServer::Impl {
  // Declared first, so destroyed last: the acceptor and the sockets are built on it.
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptor_thread;
  mutable std::mutex mu;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;

  ScriptedReply Dispatch(const RecordedRequest& req) {
    // Without a '?' find gives npos and substr keeps the whole target; "/v1/models?x=1" becomes
    // "/v1/models".
    std::string path = req.target.substr(0, req.target.find('?'));
    Handler h;
    {
      // The handler is copied under the lock and called after it is released, so a slow handler
      // doesn't hold up other connections and may itself call on() or requests().
      std::lock_guard lk(mu);
      for (const auto& r : routes)
        if (r.method == req.method && path.rfind(r.prefix, 0) == 0) {
          h = r.handler;
          break;
        }
    }
    if (!h) return ScriptedReply{404, "text/plain", "not found"};
    return h(req);
  }

  static void Write(tcp::socket& s, std::string_view bytes) {
    boost::system::error_code ec;
    // A write error is dropped: a client that has gone away is noticed by the next read.
    net::write(s, net::buffer(bytes.data(), bytes.size()), ec);
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    // Kept across requests, because a read may already take in the first bytes of the next one;
    // the parser serves a single message and is made anew.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(*sock, buf, parser, ec);
      if (ec) return;
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = msg.body();
      {
        // Recorded before the handler runs and before any answer, so a client that has its reply
        // finds its request in requests().
        std::lock_guard lk(mu);
        recorded.push_back(rec);
      }
      ScriptedReply r = Dispatch(rec);
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      if (r.reset) {
        ::linger lg{1, 0};
        ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // Linger switched on with zero seconds makes close send a reset instead of an orderly end.
        sock->close(ec);
        return;
      }
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nContent-Type: " + r.content_type + "\r\n";
      if (r.chunks.empty()) {
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
        Write(*sock, head + r.body);
      } else {
        head += "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n\r\n";
        Write(*sock, head);
        for (std::size_t i = 0; i < r.chunks.size(); ++i) {
          // The pause comes before each element but the first: three chunks 50 ms apart take 100
          // ms.
          if (i && r.chunk_delay.count() > 0) std::this_thread::sleep_for(r.chunk_delay);
          const auto& c = r.chunks[i];
          if (c.empty()) continue;  // an empty chunk would end the body
          char size[32];
          // The size line is hexadecimal: a chunk of 26 bytes is announced as "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", c.size());
          Write(*sock, std::string(size) + c + "\r\n");
        }
        if (r.end_early) {
          sock->shutdown(tcp::socket::shutdown_both, ec);
          sock->close(ec);
          return;
        }
        Write(*sock, "0\r\n\r\n");
      }
      if (!msg.keep_alive()) {
        // Ends the sending side explicitly, since `sockets` still holds the socket after this
        // worker returns.
        sock->shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }

  void Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard lk(mu);
      // Tested under the same lock that adds to `sockets`: a connection is either listed before
      // the destructor's sweep or dropped here, so no worker starts after it.
      if (stopping) return;
      if (ec) continue;
      sockets.push_back(sock);
      workers.emplace_back([this, sock] { Serve(sock); });
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free one. Listening starts before the thread, so a client may
  // connect as soon as the constructor returns.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->acceptor_thread = std::thread([this] { impl_->Accept(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    boost::system::error_code ec;
    for (auto& s : impl_->sockets) {
      // Wakes workers blocked in a read, which then fails and ends their loop.
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  // Wake the blocking accept with a connection of our own, then close the acceptor.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()), ec);
  }
  impl_->acceptor_thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  // The acceptor thread has ended, so the list no longer grows. A handler or delay still running
  // is waited for.
  for (auto& t : impl_->workers) t.join();
}

unsigned short FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeHttpServer::on(std::string method, std::string path_prefix, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

void FakeHttpServer::reply(std::string method, std::string path_prefix, ScriptedReply r) {
  // The lambda keeps its own copy of the reply and hands out a fresh one per request.
  on(std::move(method), std::move(path_prefix), [r](const RecordedRequest&) { return r; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->recorded.clear();
}

std::string OpenAiCompletion(std::string_view content) {
  json::Writer w;
  w.begin_object().key("id").value("chatcmpl-fake").key("object").value("chat.completion");
  w.key("choices").begin_array().begin_object().key("index").value(0);
  w.key("message").begin_object().key("role").value("assistant").key("content").value(content).end_object();
  w.key("finish_reason").value("stop").end_object().end_array().end_object();
  return w.take();
}

// Two pieces give three elements, each a whole event closed by its blank line, ready to be used as
// ScriptedReply::chunks.
std::vector<std::string> OpenAiStream(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    json::Writer w;
    w.begin_object().key("object").value("chat.completion.chunk");
    w.key("choices").begin_array().begin_object().key("index").value(0);
    w.key("delta").begin_object().key("content").value(p).end_object().end_object().end_array().end_object();
    out.push_back("data: " + w.take() + "\n\n");
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

// The text lands at candidates[0].content.parts[0].text; the closing calls must mirror the opening
// ones.
std::string GeminiAnswer(std::string_view text) {
  json::Writer w;
  w.begin_object().key("candidates").begin_array().begin_object();
  w.key("content").begin_object().key("role").value("model").key("parts").begin_array();
  w.begin_object().key("text").value(text).end_object();
  w.end_array().end_object().end_object().end_array().end_object();
  return w.take();
}

}  // namespace cbt::testing
