#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "http/middleware.hpp"
#include "test_server.hpp"

namespace cbt::http {
namespace {

using testing::HttpClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Opens GET /chat on c and reads the head and the first chunk: the status, 0 when that failed.
int open_chat(HttpClient& c) {
  if (!c.connect() || !c.send_raw("GET /chat HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
  auto head = c.read_head();
  return head && c.read_chunk() ? head->status : 0;
}

TEST(Sse, ChunksArriveAtOnceAndInOrderUncompressed) {
  std::promise<void> first_seen;
  auto first_seen_f = first_seen.get_future().share();
  TestServer s;
  s.router().use(Compression());
  s.router().get("/chat", {}, [first_seen_f](Request&, Response& res) {
    res.set_header("Content-Type", "text/event-stream");
    res.set_header("Cache-Control", "no-cache");
    res.stream = [first_seen_f](ChunkSink& sink) {
      sink.write("event: START\ndata: start sending the message\n\n");
      // The next chunk is written only after the client has read the first: it must not wait
      // for the end of the stream.
      if (first_seen_f.wait_for(5s) != std::future_status::ready) return;
      EXPECT_TRUE(sink.write(""));  // an empty write does not end the body
      std::string big(5000, 'x');
      sink.write("event: MSG\ndata: " + big + "\n\n");
      sink.write("event: END\ndata: \n\n");
    };
  });
  s.router().get("/after", {}, [](Request&, Response& res) { res.text(200, "next"); });
  s.start();

  HttpClient c("127.0.0.1", s.port);
  ASSERT_TRUE(c.connect());
  c.send_raw("GET /chat HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(*head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Content-Encoding"), nullptr);
  auto c1 = c.read_chunk();
  ASSERT_TRUE(c1);
  EXPECT_EQ(*c1, "event: START\ndata: start sending the message\n\n");
  first_seen.set_value();
  auto c2 = c.read_chunk();
  auto c3 = c.read_chunk();
  auto last = c.read_chunk();
  ASSERT_TRUE(c2 && c3 && last);
  EXPECT_EQ(c2->substr(0, 17), "event: MSG\ndata: ");
  EXPECT_EQ(c2->size(), 17u + 5000 + 2);
  EXPECT_EQ(*c3, "event: END\ndata: \n\n");
  EXPECT_EQ(*last, "");
  // The connection serves the next request afterwards.
  auto r = c.request("GET", "/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "next");
}

// HTTP/1.0 has no chunked coding: the stream goes out as its bare events, and the connection's
// close ends it (a kept-alive HTTP/1.0 connection included).
TEST(Sse, ToHttp10TheStreamIsDelimitedByTheClose) {
  TestServer s;
  s.router().get("/chat", {}, [](Request&, Response& res) {
    res.set_header("Content-Type", "text/event-stream");
    res.set_header("Transfer-Encoding", "chunked");  // the framing is the server's
    res.stream = [](ChunkSink& sink) {
      sink.write("event: START\ndata: a\n\n");
      sink.write("event: END\ndata: \n\n");
    };
  });
  s.start();
  HttpClient c("127.0.0.1", s.port);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send_raw("GET /chat HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(r->header("Content-Length"), nullptr);
  EXPECT_EQ(r->body, "event: START\ndata: a\n\nevent: END\ndata: \n\n");
  EXPECT_TRUE(c.wait_closed(3000));
}

TEST(Sse, WriteReportsAGoneClient) {
  std::promise<bool> saw_false;
  auto f = saw_false.get_future();
  TestServer s;
  s.router().get("/chat", {}, [&saw_false](Request&, Response& res) {
    res.set_header("Content-Type", "text/event-stream");
    res.stream = [&saw_false](ChunkSink& sink) {
      std::string block(64 * 1024, 'y');
      for (int i = 0; i < 2000; ++i) {
        if (!sink.write(block)) {
          saw_false.set_value(true);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
      saw_false.set_value(false);
    };
  });
  s.start();
  {
    HttpClient c("127.0.0.1", s.port);
    ASSERT_EQ(open_chat(c), 200);
  }  // closed here
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// Streams run on a pool of their own: a running stream holds no worker, and a stream beyond the
// pool is refused at once (503, Retry-After) instead of waiting silently behind the others.
TEST(Sse, StreamsBeyondTheirPoolAreRefusedAndHoldNoWorker) {
  ServerOptions o;
  o.stream_threads = 1;
  o.worker_threads = 1;
  TestServer s(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  s.router().get("/chat", {}, [&, released](Request&, Response& res) {
    res.set_header("Content-Type", "text/event-stream");
    res.stream = [&, released](ChunkSink& sink) {
      ++started;
      sink.write("event: START\ndata: x\n\n");
      released.wait_for(10s);
    };
  });
  s.router().get("/plain", {}, [](Request&, Response& res) { res.text(200, "ok"); });
  s.start();

  HttpClient first("127.0.0.1", s.port);
  ASSERT_EQ(open_chat(first), 200);

  auto t0 = std::chrono::steady_clock::now();
  auto busy = s.get("/chat");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  ASSERT_NE(busy->header("Retry-After"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto plain = s.get("/plain");  // the one worker is free
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "ok");

  release.set_value();
  while (auto ch = first.read_chunk())
    if (ch->empty()) break;
  // The thread is free again.
  HttpClient again("127.0.0.1", s.port);
  EXPECT_EQ(open_chat(again), 200);
  EXPECT_EQ(started.load(), 2);
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsClient {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::error_code connect(unsigned short port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.handshake("127.0.0.1", target, ec);
    return ec;
  }
  std::string read(beast::error_code& ec) {
    beast::flat_buffer b;
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.read(b, ec);
    return beast::buffers_to_string(b.data());
  }
};

class Websocket : public ::testing::Test {
 protected:
  void SetUp() override {
    Middleware guard = [](Request& req, Response& res, const Next& next) {
      if (req.query_or("act", "") != "ok") return res.text(401, "no");
      res.set_header("X-Guard", "passed");
      next();
    };
    server.router().use(RequestId());
    server.router().websocket("/ws/message", {guard}, [this](std::shared_ptr<WsConnection> c, const Request& req) {
      c->on_close([this] {
        std::lock_guard lk(mu);
        ++closes;
        cv.notify_all();
      });
      EXPECT_EQ(req.query_or("act", ""), "ok");
      c->push("{\"event\":\"hello\",\"data\":\"" + c->remote_addr() + "\"}");
      std::lock_guard lk(mu);
      conn = std::move(c);
      cv.notify_all();
    });
    server.start();
  }

  // The close callbacks touch the members below: stop the server before they go.
  void TearDown() override { server.server.stop(); }

  std::shared_ptr<WsConnection> wait_conn() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [this] { return conn != nullptr; });
    return conn;
  }
  bool wait_closes(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [this, n] { return closes >= n; });
  }

  TestServer server;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WsConnection> conn;
  int closes = 0;
};

TEST_F(Websocket, UpgradeRunsTheChainThenFramesArrive) {
  WsClient cl;
  websocket::response_type handshake;
  cl.ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  beast::error_code ec;
  beast::get_lowest_layer(cl.ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port), ec);
  ASSERT_FALSE(ec);
  cl.ws.handshake(handshake, "127.0.0.1", "/ws/message?act=ok", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(handshake[beast::http::field::sec_websocket_extensions], "");  // no permessage-deflate
  EXPECT_EQ(handshake["X-Guard"], "passed");
  EXPECT_EQ(handshake["X-Request-ID"].size(), 43u);
  EXPECT_EQ(cl.read(ec), "{\"event\":\"hello\",\"data\":\"127.0.0.1\"}");
  ASSERT_FALSE(ec);
  auto c = wait_conn();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->push("second"));
  EXPECT_EQ(cl.read(ec), "second");
  // Client input is read and discarded; the connection stays up.
  cl.ws.write(net::buffer(std::string("ignored")), ec);
  EXPECT_TRUE(c->push("third"));
  EXPECT_EQ(cl.read(ec), "third");

  c->close();
  c->close();  // idempotent
  cl.read(ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(wait_closes(1));
  EXPECT_TRUE(c->is_closed());
  EXPECT_FALSE(c->push("late"));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(closes, 1);
}

TEST_F(Websocket, ChainRefusalIsAnsweredAndClientCloseIsSeen) {
  auto r = cbt::testing::http_request(server.port, "GET", "/ws/message?act=bad",
                                      {{"Upgrade", "websocket"},
                                       {"Connection", "Upgrade"},
                                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                       {"Sec-WebSocket-Version", "13"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = cbt::testing::http_request(server.port, "GET", "/ws/message?act=ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 426);

  {
    WsClient cl;
    ASSERT_FALSE(cl.connect(server.port, "/ws/message?act=ok"));
    beast::error_code ec;
    cl.read(ec);
    ASSERT_TRUE(wait_conn());
  }  // the client goes away
  EXPECT_TRUE(wait_closes(1));
}

TEST_F(Websocket, ASlowClientLosesFramesNotTheServer) {
  WsClient cl;
  ASSERT_FALSE(cl.connect(server.port, "/ws/message?act=ok"));
  auto c = wait_conn();
  ASSERT_TRUE(c);
  // The client reads nothing: socket buffers fill, then the 64-frame queue, then frames drop.
  std::string frame(256 * 1024, 'f');
  int refused = 0;
  for (int i = 0; i < 400 && refused == 0; ++i) {
    if (!c->push(frame)) ++refused;
    if (i % 50 == 49) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(c->is_closed());
}

// Where a slow client's session could outlive its socket: with a frame parked in the write-
// gathering layer behind the socket write its peer never takes, it is freed when its socket is
// closed while the server runs, and when the server stops with that write still pending (the
// stopped io_context then destroys the write's completion uncalled, and with it what waited on it:
// the leak once seen under the sanitizers was this second way).
TEST(WebsocketLifetime, ASlowClientsSessionGoesWithItsSocket) {
  for (const bool at_stop : {false, true}) {
    SCOPED_TRACE(at_stop ? "the server stopped with the write pending" : "closed while the server runs");
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<WsConnection> conn;
    bool closed = false;
    std::optional<TestServer> server(std::in_place);
    server->router().websocket("/ws", {}, [&](std::shared_ptr<WsConnection> c, const Request&) {
      c->on_close([&] {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
      });
      std::lock_guard lk(mu);
      conn = std::move(c);
      cv.notify_all();
    });
    server->start();
    WsClient cl;
    ASSERT_FALSE(cl.connect(server->port, "/ws"));
    std::weak_ptr<WsConnection> weak;
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return conn != nullptr; }));
      weak = conn;
    }
    // The client reads nothing: the socket buffers fill, a frame parks behind the stalled
    // socket write, the queue fills behind it.
    const std::string frame(256 * 1024, 'f');
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
      refused = !weak.lock()->push(frame);
      if (i % 50 == 49) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(refused);
    if (at_stop) {
      conn.reset();
      server.reset();
      EXPECT_TRUE(weak.expired());
      continue;
    }
    weak.lock()->close();
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return closed; }));
      conn.reset();
    }
    // Its last handlers run on the I/O thread after the close.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
  }
}

// A busy socket gathers many frames into one socket write: every frame still arrives whole and
// in order, with the server's answers to the client's pings between them, and the closing
// handshake still completes.
TEST_F(Websocket, ABurstOfFramesArrivesWholeAndInOrderBesidePongs) {
  WsClient cl;
  ASSERT_FALSE(cl.connect(server.port, "/ws/message?act=ok"));
  beast::error_code ec;
  cl.read(ec);
  ASSERT_FALSE(ec);
  auto c = wait_conn();
  ASSERT_TRUE(c);
  constexpr int kFrames = 3000;
  auto frame = [](int i) { return std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i * 37 % 3000), 'x'); };
  std::atomic<int> pongs{0};
  cl.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i)
      // A full queue refuses the frame: offer it again until it is taken.
      for (int tries = 0; !c->push(frame(i)) && tries < 10000; ++tries) std::this_thread::sleep_for(100us);
  });
  int got = 0;
  for (; got < kFrames; ++got) {
    if (got % 100 == 0) {
      cl.ws.ping({}, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    auto text = cl.read(ec);
    ASSERT_FALSE(ec) << "after " << got << " frames: " << ec.message();
    ASSERT_EQ(text, frame(got));
  }
  producer.join();
  EXPECT_EQ(got, kFrames);
  EXPECT_GT(pongs.load(), 0);
  cl.ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(wait_closes(1));
}

}  // namespace
}  // namespace cbt::http
