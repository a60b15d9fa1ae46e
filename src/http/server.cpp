#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "http/coalescing_stream.hpp"
#include "http/connection_budget.hpp"
#include "http/framing.hpp"
#include "http/multipart.hpp"
#include "http/router_impl.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/worker_pool.hpp"

namespace cbt::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLingerTimeout = 2s;      // draining an unread body before closing
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A connection's read buffer never grows past this: a whole head, with room for what follows it.
// Neither the header nor the body limit counts a chunk-size line or a trailer, so without a cap
// one such line could make the buffer hold whatever the client sends.
constexpr std::size_t kReadBufferMax = kHeaderLimit + 16 * 1024;
// While a chunked body is read the buffer is capped lower still: a chunk-size line (size and
// extensions) or a trailer section longer than this is refused (400), never held.
constexpr std::size_t kChunkedReadMax = 8 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kWsQueue = 64;
constexpr auto kDropLogEvery = 10s;      // at most one "drop message" line per socket this often
constexpr std::size_t kWsReadMax = 64 * 1024;
// Sent on every answer, bare ones and stored files included: a browser must take each body as the
// type it is labelled, so an uploaded text can never run as a script of this origin.
constexpr const char* kNoSniff = "X-Content-Type-Options";
constexpr std::size_t kWsKeepBuffer = 4 * 1024;  // a socket's read buffer is shrunk back to this
constexpr auto kWsPingEvery = 25s;
constexpr auto kWsWriteDeadline = 10s;
constexpr auto kWsReadDeadline = 60s;
constexpr auto kStreamWriteTimeout = 30s;

class HttpSession;

// What every session reaches: the routes, the pools and the options.
struct Shared {
  ServerOptions opts;
  Router router;
  std::unique_ptr<util::WorkerPool> workers;
  // Streamed answers only: a stream waits on its source for minutes and must not hold a worker.
  std::unique_ptr<net::thread_pool> streams;
  std::size_t stream_count = 1;
  std::atomic<std::size_t> streams_running{0};  // streams holding (or about to take) a stream thread
  std::atomic<bool> stopping{false};
  // Request work waiting for a worker: whether the queue is full.
  std::atomic<std::size_t> queued{0};
  std::size_t max_queue = 1;
  std::chrono::milliseconds queue_timeout{5000};
  // Client connections: their places, and which of them may go to make room.
  std::unique_ptr<ConnectionBudget> budget;
  // Takes the spare descriptor again (posted to the acceptor's thread), from any I/O thread.
  std::function<void()> spare_back;
  // Tells the acceptor's thread, from any I/O thread, that a connection refused past the budget
  // has closed.
  std::function<void()> refusal_done;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A value no PostgreSQL text can take: U+0000 (the text protocol ends a value at it) or bytes
// that are not UTF-8 (the database refuses them). Refused at the edge, never cut or replaced, so
// that a path id, query value or form field either reaches a handler whole or not at all.
bool unfit_text(std::string_view s) { return has_nul(s) || !json::valid_utf8(s); }

// Whether a JSON body holds the escape \u0000 (a raw NUL byte is malformed JSON already). A
// backslash starts an escape only inside a JSON string and every escape is skipped whole, so
// "\\u0000" is no NUL.
bool json_has_nul(std::string_view b) {
  for (std::size_t i = b.find('\\'); i != std::string_view::npos; i = b.find('\\', i)) {
    if (i + 1 < b.size() && b[i + 1] == 'u' && b.substr(i + 2, 4) == "0000") return true;
    i += 2;
  }
  return false;
}

bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// A head or body the parser refused, or one that outgrew the read buffer (a chunk-size line or
// trailer beyond its bound): a 400.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

std::string peer_host(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// ---------------------------------------------------------------- websocket

class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, ConnectionBudget::Place place, Shared& sh, std::string addr)
      : ws_(std::move(stream)),
        place_(std::move(place)),
        sh_(sh),
        addr_(std::move(addr)),
        ping_timer_(ws_.get_executor()),
        read_deadline_(ws_.get_executor()),
        write_deadline_(ws_.get_executor()) {}

  // On the connection's I/O thread: completes the handshake, then starts reader, pings and deadlines and hands
  // the connection to on_open on a worker.
  void accept(bhttp::request<bhttp::empty_body> upgrade, Headers extra, WsHandler on_open,
              std::shared_ptr<Request> req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& r) {
      for (const auto& [k, v] : extra)
        if (header_safe(k) && header_safe(v)) r.set(k, v);
      r.set(kNoSniff, "nosniff");
    }));
    ws_.read_message_max(kWsReadMax);
    auto up = std::make_shared<bhttp::request<bhttp::empty_body>>(std::move(upgrade));
    ws_.async_accept(*up, [self = shared_from_this(), up, on_open = std::move(on_open),
                           req = std::move(req)](beast::error_code ec) mutable {
      if (ec) return self->shut();
      self->ws_.next_layer().begin_frames();
      self->ws_.text(true);
      self->ws_.control_callback([w = std::weak_ptr<WsSession>(self)](websocket::frame_type kind, beast::string_view) {
        // Only pongs prove the client alive; data frames do not renew the read deadline.
        if (kind != websocket::frame_type::pong) return;
        if (auto s = w.lock()) s->arm_read_deadline();
      });
      self->arm_read_deadline();
      self->schedule_ping();
      self->do_read();
      self->sh_.workers->post([self, on_open = std::move(on_open), req = std::move(req)] {
        try {
          on_open(self, *req);
        } catch (const std::exception& e) {
          hai::Log(hai::Level::Error, std::string("websocket open handler failed: ") + e.what());
          self->close();
        } catch (...) {
          self->close();
        }
      });
    });
  }

  using WsConnection::push;
  bool push(std::shared_ptr<const std::string> frame) override {
    if (!frame) return false;
    {
      std::lock_guard lk(send_mu_);
      if (closed_.load() || closing_) return false;
      if (queue_.size() >= kWsQueue) {
        note_drop();
        return false;
      }
      queue_.push_back(std::move(frame));
    }
    // One wake-up until the write chain has looked at the queue: a busy proctor socket takes
    // hundreds of frames a second, and every one of them need not cross threads on its own.
    if (!wake_pending_.exchange(true))
      net::post(ws_.get_executor(), [self = shared_from_this()] {
        self->wake_pending_.store(false);
        self->pump();
      });
    return true;
  }

  void close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

  void close_after_queued() override {
    {
      std::lock_guard lk(send_mu_);
      if (closed_.load()) return;
      closing_ = true;
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  bool is_closed() const override { return closed_.load(); }
  const std::string& remote_addr() const override { return addr_; }

  void on_close(std::function<void()> fn) override {
    std::unique_lock lk(close_mu_);
    if (close_fired_) {
      lk.unlock();
      if (fn) fn();
      return;
    }
    on_close_ = std::move(fn);
  }

 private:
  void do_read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // A close frame other than "going away" or "abnormal closure" is worth a line.
        if (ec == websocket::error::closed) {
          auto code = self->ws_.reason().code;
          if (code != websocket::close_code::going_away && code != websocket::close_code::abnormal)
            hai::Log(hai::Level::Info, "[ID:201321-1-541023] websocket connection closed");
        }
        return self->shut();
      }
      // The stream checks a text message's UTF-8 as its bytes arrive, but takes one whose last
      // fragment is empty without finishing the check: a sequence cut at the end of the fragment
      // before passes. The whole message is here (it is small), so it is checked once more.
      if (self->ws_.got_text()) {
        const auto data = self->rbuf_.cdata();
        if (!json::valid_utf8(std::string_view(static_cast<const char*>(data.data()), data.size())))
          return self->fail(websocket::close_code::bad_payload);
      }
      // Input is not used: text is dropped silently, anything else with a line.
      if (!self->ws_.got_text()) hai::Log(hai::Level::Info, "websocket message received of type");
      self->rbuf_.clear();
      if (self->rbuf_.capacity() > kWsKeepBuffer) self->rbuf_.shrink_to_fit();
      self->do_read();
    });
  }

  // Fails the connection (RFC 6455 §7.1.7): no more reads, a close frame with this code through
  // the write chain, and the socket goes as soon as the frame has left, without waiting for the
  // peer's close.
  void fail(websocket::close_code code) {
    fail_code_ = code;
    pump();
  }

  void arm_read_deadline() {
    if (closed_.load()) return;
    read_deadline_.expires_after(kWsReadDeadline);
    read_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec != net::error::operation_aborted) self->shut();
    });
  }

  void schedule_ping() {
    ping_timer_.expires_after(kWsPingEvery);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_.load()) return;
      self->ping_due_ = true;
      self->pump();
      self->schedule_ping();
    });
  }

  // The one write chain of this socket: a due ping first, else the oldest queued frame. The
  // stream below is corked while the chain runs, so what was queued leaves in one socket write
  // once the queue is empty.
  void pump() {
    if (writing_ || closed_.load()) return;
    auto& layer = ws_.next_layer();
    if (fail_code_) {
      // Nothing queued goes out after this; the close leaves at once. It is written here, not by
      // the stream's async_close, which would go on reading until the peer's own close frame
      // came or its timeout passed: a failed connection is not held open for the peer.
      const auto code = static_cast<std::uint16_t>(*fail_code_);
      close_frame_ = {static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      layer.set_corked(false);
      begin_write();
      net::async_write(layer, net::buffer(close_frame_),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->shut();
                         self->ws_.next_layer().async_drain([self](beast::error_code) { self->shut(); });
                       });
      return;
    }
    if (ping_due_) {
      ping_due_ = false;
      layer.set_corked(true);
      begin_write();
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
        if (ec && !self->closed_.load())
          hai::Log(hai::Level::Info, "terminate stale/inactive WebSocket connections", {{"ID", "AN5KW"}});
        self->end_write(ec);
      });
      return;
    }
    bool idle = false;
    bool last = false;
    {
      std::lock_guard lk(send_mu_);
      if (queue_.empty()) {
        idle = true;
        last = closing_;
      } else {
        current_ = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    layer.set_corked(!idle);
    if (last) {
      // Every queued frame is written: once the bytes reach the socket it closes.
      begin_write();
      return layer.async_drain([self = shared_from_this()](beast::error_code) { self->shut(); });
    }
    if (idle) return;
    begin_write();
    ws_.async_write(net::buffer(*current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->current_.reset();
      if (ec && !self->closed_.load())
        hai::Log(hai::Level::Error, "write to connection failed: " + ec.message(), {{"ID", "M4OAM"}});
      self->end_write(ec);
    });
  }

  // The write deadline is one watch for the whole write chain rather than a timer per frame (a
  // busy socket writes hundreds a second). When it fires it looks at the oldest write still under
  // way, the websocket's or the socket's below it: one that has run for kWsWriteDeadline closes
  // the socket, a younger one has the watch wait for the rest, none lets it rest until the next.
  void begin_write() {
    writing_ = true;
    write_began_ = std::chrono::steady_clock::now();
    if (!deadline_armed_) arm_write_deadline(kWsWriteDeadline);
  }

  void arm_write_deadline(std::chrono::steady_clock::duration after) {
    deadline_armed_ = true;
    write_deadline_.expires_after(after);
    write_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->deadline_armed_ = false;
      if (ec == net::error::operation_aborted || self->closed_.load()) return;
      const auto& layer = self->ws_.next_layer();
      std::optional<std::chrono::steady_clock::time_point> oldest;
      if (self->writing_) oldest = self->write_began_;
      if (layer.sending() && (!oldest || layer.sending_since() < *oldest)) oldest = layer.sending_since();
      if (!oldest) return;
      const auto ran = std::chrono::steady_clock::now() - *oldest;
      if (ran >= kWsWriteDeadline) return self->shut();
      self->arm_write_deadline(kWsWriteDeadline - ran);
    });
  }

  void end_write(beast::error_code ec) {
    writing_ = false;
    if (ec) return shut();
    pump();
  }

  // On the connection's I/O thread: drop the socket without a close frame; runs its work once.
  void shut() {
    {
      std::lock_guard lk(send_mu_);
      if (closed_.exchange(true)) return;
      queue_.clear();
    }
    ping_timer_.cancel();
    read_deadline_.cancel();
    write_deadline_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    place_.release();
    std::function<void()> fn;
    {
      std::lock_guard lk(close_mu_);
      close_fired_ = true;
      fn = std::move(on_close_);
    }
    // Whoever listens may wait on queues: never on an I/O thread.
    if (fn) sh_.workers->post([fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
        }
      });
  }

  // A proctor whose browser stalls refuses hundreds of frames a second: the first refusal is
  // logged at once, later ones are counted into one line per kDropLogEvery ("dropped": frames
  // refused since the last line), so one stalled socket cannot flood the log. Under send_mu_.
  void note_drop() {
    ++drops_unlogged_;
    const auto now = std::chrono::steady_clock::now();
    if (drops_logged_ && now - drop_logged_at_ < kDropLogEvery) return;
    hai::Log(hai::Level::Warn, "[SEND-CHANNEL] drop message: client too slow",
             {{"clientAddr", addr_}, {"dropped", std::to_string(drops_unlogged_)}});
    drops_unlogged_ = 0;
    drops_logged_ = true;
    drop_logged_at_ = now;
  }

  websocket::stream<detail::CoalescingStream<beast::tcp_stream>> ws_;
  ConnectionBudget::Place place_;
  Shared& sh_;
  std::string addr_;
  net::steady_timer ping_timer_;
  net::steady_timer read_deadline_;
  net::steady_timer write_deadline_;
  beast::flat_buffer rbuf_;
  std::mutex send_mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::shared_ptr<const std::string> current_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> wake_pending_{false};  // a pump() is posted and has not started yet
  bool closing_ = false;                   // under send_mu_: close once the queue is written
  bool drops_logged_ = false;                             // under send_mu_
  std::uint64_t drops_unlogged_ = 0;                      // under send_mu_
  std::chrono::steady_clock::time_point drop_logged_at_;  // under send_mu_
  bool writing_ = false;   // I/O thread only
  bool ping_due_ = false;  // I/O thread only
  std::optional<websocket::close_code> fail_code_;  // I/O thread only: the connection is failing
  std::array<char, 4> close_frame_{};               // I/O thread only: its close frame, unmasked
  bool deadline_armed_ = false;                       // I/O thread only
  std::chrono::steady_clock::time_point write_began_;  // I/O thread only
  std::mutex close_mu_;
  bool close_fired_ = false;
  std::function<void()> on_close_;
};

// ---------------------------------------------------------------- HTTP

// One request and its answer while they are in flight.
struct Exchange {
  std::shared_ptr<Request> req = std::make_shared<Request>();
  Response res;
  std::vector<std::string> segs;
  std::size_t route_index = detail::kNoRoute;  // matched once, on the head
  const detail::Route* route = nullptr;
  // The route's chain run on the head before its body was read (see Router::Impl::run_chain).
  std::optional<detail::ChainOutcome> early;
  bool keep_alive = true;
  bool head = false;
  bool upgrade = false;
  unsigned version = 11;
  std::size_t body_limit = RouteOptions{}.body_limit;
  std::uint64_t upload_limit = RouteOptions{}.upload_limit;
  std::unique_ptr<detail::MultipartParser> multipart;
  std::optional<bhttp::request<bhttp::empty_body>> upgrade_msg;
  const detail::Route* ws_route = nullptr;
  bool ran = false;  // the global middleware saw the request (and the access log wrote its line)
  // The message being written (one of them). An answer held in memory goes out as its head's
  // bytes with the body beside them; files and streams go through Beast's serializer.
  std::string raw_head;
  std::string_view raw_body;
  std::optional<bhttp::response<bhttp::file_body>> msg_file;
  std::optional<bhttp::response<bhttp::empty_body>> msg_empty;
  std::unique_ptr<bhttp::response_serializer<bhttp::empty_body>> stream_sr;
  // A streamed answer (res.stream), and whether it goes out in chunks: to HTTP/1.0, which has no
  // chunked coding, its body is delimited by the connection's close instead (RFC 9112 §6.1).
  bool streaming = false;
  bool stream_chunked = true;
};

class HttpSession;

class SessionSink : public ChunkSink {
 public:
  SessionSink(std::shared_ptr<HttpSession> s, Shared& sh, bool chunked)
      : s_(std::move(s)), sh_(sh), chunked_(chunked) {}
  bool write(std::string_view chunk) override;
  void end() override;
  bool gone() const { return gone_; }

 private:
  std::shared_ptr<HttpSession> s_;
  Shared& sh_;
  bool chunked_;
  bool gone_ = false;
};

// One HTTP connection. Its head is read by its own loop (readiness, then reads into the buffer
// that the head parser takes bytes from), so that the budget knows when a head has begun and the
// 408 at the head's bound is written by the read's own completion.
class HttpSession : public ConnectionBudget::Entry, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, ConnectionBudget::Place place, Shared& sh, std::size_t lane)
      : ConnectionBudget::Entry(*sh.budget, lane),
        sh_(sh),
        place_(std::move(place)),
        stream_(std::move(socket)),
        budget_timer_(stream_.get_executor()) {
    peer_ = peer_host(stream_.socket());
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~HttpSession() override { release_exchange(); }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->do_read(); });
  }

  // A connection past the budget with none to make room: told so at once, before its request is
  // read (what it sends is drained, so it reads the answer rather than a reset).
  void refuse() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->answer_and_close(503, "1"); });
  }

  // This connection holds the spare descriptor's place: once closed, the spare is taken again.
  void give_back_spare_when_closed() { gives_back_spare_ = true; }
  // This connection is one the acceptor counts among the refusals under way: it is told of the
  // close.
  void count_as_refusal() { counted_refusal_ = true; }

  beast::tcp_stream& stream() { return stream_; }

 private:
  friend class SessionSink;

  // The budget's side: the one timer, letting go, the head's bound.
  void wake_at(ConnectionBudget::Clock::time_point at) override {
    budget_timer_.expires_at(at);
    budget_timer_.async_wait([w = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = w.lock(); self && !self->gone_) self->wake();
    });
  }
  void let_go() override { drop(); }
  void head_too_slow() override {
    head_late_ = true;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }
  bool bytes_waiting() override {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
  }

  // Upload folders and files are removed on a worker: file work stays off the I/O threads.
  void release_exchange() {
    if (!ex_) return;
    if (ex_->multipart && !sh_.stopping.load())
      sh_.workers->post([ex = std::move(ex_)] {});
    ex_.reset();
  }

  // The next request: a new parser, then its head from what the buffer holds already (the
  // client sent it along with the last), else once the socket has bytes. Waiting for readiness
  // rather than reading keeps the bytes of a request that comes meanwhile in the socket, where
  // the budget sees them, never in a read whose completion is still queued.
  void do_read() {
    release_exchange();
    buffer_.max_size(kReadBufferMax);
    chunked_body_ = false;
    head_late_ = false;
    header_parser_.emplace();
    header_parser_->header_limit(kHeaderLimit);
    header_parser_->body_limit(boost::none);  // checked against the route's limit below
    head_since_ = ConnectionBudget::Clock::now();
    if (buffer_.size() > 0) return take_head();
    waiting(std::exchange(fresh_, false));
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->gone_) return;
      if (ec) return self->drop();
      self->head_since_ = ConnectionBudget::Clock::now();
      self->reading();
      self->read_head();
    });
  }

  void read_head() {
    const std::size_t room = beast::read_size(buffer_, 64 * 1024);
    if (room == 0) return on_header(bhttp::error::buffer_overflow);
    stream_.expires_after(sh_.opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->gone_) return;
      self->buffer_.commit(n);
      if (ec == net::error::eof) {
        const bool partial = self->header_parser_->got_some() || self->buffer_.size() > 0;
        return self->on_header(partial ? bhttp::error::partial_message : bhttp::error::end_of_stream);
      }
      if (ec == net::error::operation_aborted && self->head_late_) return self->answer_and_close(408);
      if (ec) return self->on_header(ec);
      self->take_head();
    });
  }

  // The parser takes what the buffer holds; a head still short reads on, unless its bound has
  // come (bytes that made it whole in time are served all the same).
  void take_head() {
    beast::error_code ec;
    for (;;) {
      const std::size_t used = header_parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec || header_parser_->is_header_done()) return on_header(ec);
      if (used == 0) break;
    }
    if (head_late_) return answer_and_close(408);
    head_arriving(head_since_);
    read_head();
  }

  void on_header(beast::error_code ec) {
    held();
    if (ec) {
      const bool answered = ec == bhttp::error::header_limit || is_parse_error(ec);
      if (!answered) return drop();
      // What the head said of itself before it failed names the request in the access log.
      ex_ = std::make_shared<Exchange>();
      if (header_parser_) {
        Request& req = *ex_->req;
        req.arrived = std::chrono::steady_clock::now();
        req.method = std::string(header_parser_->get().method_string());
        req.raw_path = std::string(detail::split_target(header_parser_->get().target()).path);
        req.path = detail::percent_decode(req.raw_path, false);
      }
      return answer_and_close(ec == bhttp::error::header_limit ? 431 : 400);
    }
    ex_ = std::make_shared<Exchange>();
    auto& msg = header_parser_->get();
    Request& req = *ex_->req;
    // Deadlines count from here, not from when a worker takes the request up.
    req.arrived = std::chrono::steady_clock::now();
    if (sh_.opts.request_timeout.count() > 0) req.ctx = req.ctx.with_timeout(sh_.opts.request_timeout);
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    ex_->version = msg.version();
    ex_->keep_alive = msg.keep_alive();
    ex_->head = msg.method() == bhttp::verb::head;

    const detail::TargetParts target = detail::split_target(msg.target());
    if (target.path.empty() || (target.path.front() != '/' && !(target.path == "*" && req.method == "OPTIONS")))
      return answer_and_close(400);
    req.raw_path = std::string(target.path);
    if (target.has_query) req.query = detail::parse_query(target.query);
    req.path = detail::percent_decode(req.raw_path, false);
    req.headers.reserve(16);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (sh_.opts.behind_proxy) {
      const std::string* v = req.header(sh_.opts.proxy_ip_header);
      req.remote_addr = v ? *v : std::string();
    } else {
      req.remote_addr = peer_;
    }
    // A decoded path (every path parameter is a piece of it) or a query key or value holding
    // U+0000 or bytes that are not UTF-8 is refused, never cut.
    if (unfit_text(req.path)) return answer_and_close(400);
    for (const auto& [k, v] : req.query)
      if (unfit_text(k) || unfit_text(v)) return answer_and_close(400);

    if (int status = framing_refusal(msg, header_parser_->chunked())) return answer_and_close(status);
    // A body framed by Transfer-Encoding in HTTP/1.0 may not be framed so by whatever is in front
    // of the server: nothing after it on this connection can be trusted.
    if (msg.version() < 11 && msg.count(bhttp::field::transfer_encoding) > 0) ex_->keep_alive = false;

    ex_->segs = detail::split_path(req.raw_path);
    const auto& impl = sh_.router.impl();
    ex_->route_index = impl.answering_route(req, ex_->segs);
    if (ex_->route_index != detail::kNoRoute) {
      ex_->route = &impl.routes[ex_->route_index];
      // The server-wide limits cap every route's own, except an upload limit the route owns.
      const RouteOptions& o = ex_->route->opts;
      ex_->body_limit = std::min<std::uint64_t>(o.body_limit, sh_.opts.max_body_size);
      ex_->upload_limit =
          o.own_upload_limit ? o.upload_limit : std::min<std::uint64_t>(o.upload_limit, sh_.opts.max_upload_size);
    }
    ex_->upgrade = websocket::is_upgrade(msg);

    if (header_parser_->is_done()) {
      if (ex_->upgrade) ex_->upgrade_msg.emplace(header_parser_->release());
      return dispatch();
    }
    ex_->upgrade = false;
    if (!ex_->route) {
      // Nothing will read this body (the answer is 404 or a middleware's own): answer without
      // taking it in, then close, since the unread body stands before any next request.
      ex_->keep_alive = false;
      header_parser_.reset();
      return dispatch();
    }

    const std::string* ct = req.header("Content-Type");
    std::optional<std::string> boundary = ct ? detail::multipart_boundary(*ct) : std::nullopt;
    std::uint64_t cap = boundary ? ex_->upload_limit + ex_->body_limit : ex_->body_limit;
    // Told on the head: the client hears the limit and what to do before it sends the body.
    if (auto len = header_parser_->content_length(); len && *len > cap) return answer_too_large(boundary.has_value());
    if (ex_->route->chain.empty()) return read_body_of(std::move(boundary), cap);

    // The guards decide on the head: a refused request is answered without its body being read.
    to_worker([self = shared_from_this(), ex = ex_, boundary = std::move(boundary), cap]() mutable {
      ex->early.emplace(self->sh_.router.impl().run_chain(ex->route_index, *ex->req, ex->segs));
      net::post(self->stream_.get_executor(), [self, ex, boundary = std::move(boundary), cap]() mutable {
        if (self->gone_ || self->ex_ != ex) return;  // the connection went meanwhile
        if (ex->early->passed) return self->read_body_of(std::move(boundary), cap);
        // The body stands unread before any next request: answer, then close.
        ex->keep_alive = false;
        self->header_parser_.reset();
        self->dispatch();
      });
    });
  }

  // The one reading of a head's framing (RFC 9112), made before a byte of its body is taken, since
  // a proxy in front frames the same bytes and must not find another request in them: exactly one
  // Host of valid syntax (HTTP/1.0 may send none); Transfer-Encoding never beside Content-Length,
  // and a single final "chunked" its only coding (Beast would frame any other by Content-Length,
  // or take no body at all), which the parser must have read as chunked too. The status to
  // refuse with (the connection is then closed), or 0.
  static int framing_refusal(const bhttp::request_parser<bhttp::empty_body>::value_type& msg, bool parser_chunked) {
    const std::size_t hosts = msg.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return 400;
    if (hosts == 1 && !detail::valid_host(msg.find(bhttp::field::host)->value())) return 400;
    std::vector<std::string_view> codings;
    for (auto [it, end] = msg.equal_range(bhttp::field::transfer_encoding); it != end; ++it)
      codings.push_back(it->value());
    if (codings.empty()) return 0;
    if (msg.count(bhttp::field::content_length) > 0) return 400;
    switch (detail::transfer_coding(codings)) {
      case detail::TransferCoding::kNone:
        return 0;
      case detail::TransferCoding::kChunked:
        return parser_chunked ? 0 : 400;
      case detail::TransferCoding::kUnknown:
        return 501;
      case detail::TransferCoding::kInvalid:
        break;
    }
    return 400;
  }

  void read_body_of(std::optional<std::string> boundary, std::uint64_t cap) {
    Request& req = *ex_->req;
    if (boundary) {
      detail::MultipartParser::Limits lim;
      lim.file_bytes = ex_->upload_limit;
      lim.field_bytes = ex_->body_limit;
      ex_->multipart = std::make_unique<detail::MultipartParser>(*boundary, lim);
    }

    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(cap);
    // A body of told length is held in one piece from the start, never copied as it grows (its
    // pages are taken as the bytes arrive).
    if (!boundary)
      if (auto len = body_parser_->content_length(); len && *len <= ex_->body_limit)
        req.body.reserve(static_cast<std::size_t>(*len));
    chunked_body_ = body_parser_->chunked();
    chunk_.reset(new char[kBodyChunk]);

    // An HTTP/1.0 client knows no interim answers: its Expect is ignored (RFC 9110 §10.1.1).
    const std::string* expect = ex_->version >= 11 ? req.header("Expect") : nullptr;
    if (expect && beast::iequals(*expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(sh_.opts.idle_timeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->drop();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    auto& b = body_parser_->get().body();
    b.data = chunk_.get();
    b.size = kBodyChunk;
    // Bytes read along with the head may stand beyond the chunked bound: they are the parser's
    // next bytes, so the bound applies once it has taken them.
    if (chunked_body_) buffer_.max_size(std::max(kChunkedReadMax, buffer_.size()));
    stream_.expires_after(sh_.opts.idle_timeout);
    bhttp::async_read(stream_, buffer_, *body_parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (ec == bhttp::error::body_limit) return answer_too_large(ex_->multipart != nullptr);
      if (is_parse_error(ec)) return answer_and_close(400);
      return drop();  // the client went away mid-body
    }
    std::size_t got = kBodyChunk - body_parser_->get().body().size;
    bool done = body_parser_->is_done();
    if (!ex_->multipart) {
      if (ex_->req->body.size() + got > ex_->body_limit) return answer_too_large(false);
      ex_->req->body.append(chunk_.get(), got);
      if (done) return finish_body();
      return read_body();
    }
    // Multipart data goes to disk: on a worker, then back here for the next read.
    sh_.workers->post([self = shared_from_this(), got, done] {
      int status = 0;
      try {
        self->ex_->multipart->feed(std::string_view(self->chunk_.get(), got));
        if (done) self->ex_->multipart->finish();
      } catch (const detail::BodyError& e) {
        status = e.status();
      } catch (...) {
        status = 500;
      }
      net::post(self->stream_.get_executor(), [self, status, done] {
        if (self->gone_) return;
        if (status == 413) return self->answer_too_large(true);
        if (status) return self->answer_and_close(status);
        if (done) return self->finish_body();
        self->read_body();
      });
    });
  }

  void finish_body() {
    chunk_.reset();
    body_parser_.reset();
    // The request has arrived whole only now: a slow upload does not eat its handler's time.
    ex_->req->arrived = std::chrono::steady_clock::now();
    if (ex_->multipart) {
      ex_->req->form = std::move(ex_->multipart->fields());
      ex_->req->files = std::move(ex_->multipart->files());
      // Text fields as the query; a file's name only names the file on disk here, so it is
      // refused for U+0000 alone, and file contents are never looked at.
      for (const auto& [k, v] : ex_->req->form)
        if (unfit_text(k) || unfit_text(v)) return answer_and_close(400);
      for (const auto& f : ex_->req->files)
        if (has_nul(f.filename)) return answer_and_close(400);
    } else if (json_has_nul(ex_->req->body)) {
      return answer_and_close(400);
    }
    dispatch();
  }

  // Middleware, guards and handler on the worker pool; the answer comes back to the
  // connection's I/O thread. Requests that a memory-only route answers are served right here.
  void dispatch() {
    // The route that answers was found on the head; one with serve_inline set said it serves
    // this request inline.
    if (!ex_->upgrade && !ex_->multipart && !ex_->early && ex_->req->body.empty() && ex_->route &&
        ex_->route->opts.serve_inline) {
      run_exchange(*ex_);
      build_message(*ex_);
      return write_message(ex_);
    }
    to_worker([self = shared_from_this(), ex = ex_] {
      self->run_exchange(*ex);
      if (ex->ws_route && ex->upgrade_msg) {
        net::post(self->stream_.get_executor(), [self, ex] { self->start_websocket(ex); });
        return;
      }
      // The uploads are not needed once the handler is done.
      ex->multipart.reset();
      self->build_message(*ex);
      net::post(self->stream_.get_executor(), [self, ex] { self->write_message(ex); });
    });
  }

  void run_exchange(Exchange& ex) {
    ex.ran = true;
    try {
      ex.ws_route = sh_.router.impl().dispatch(*ex.req, ex.res, ex.segs, ex.upgrade, ex.route_index,
                                               ex.early ? &*ex.early : nullptr);
    } catch (const std::exception& e) {
      hai::Log(hai::Level::Error, std::string("unhandled error in request: ") + e.what());
      ex.res = Response{};
      ex.res.bare(500);
      ex.ws_route = nullptr;
    } catch (...) {
      ex.res = Response{};
      ex.res.bare(500);
      ex.ws_route = nullptr;
    }
  }

  // Calls f(name, value) for each header of the route's that goes out: none that could split the
  // head, and none of the framing ones, which are the server's. Whether one was Content-Type.
  template <class F>
  static bool for_each_route_header(const Response& res, F&& f) {
    bool has_type = false;
    for (const auto& [k, v] : res.headers) {
      if (k.empty() || !header_safe(k) || !header_safe(v)) continue;
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection"))
        continue;
      if (beast::iequals(k, "Content-Type")) has_type = true;
      f(k, v);
    }
    return has_type;
  }

  // The head of an answer held in memory, as Beast would write it: the route's headers in their
  // order, the default Content-Type, Connection, then Content-Length. Writing it here saves the
  // serializer's field list and buffer sequences, which cost more than the small answer's send.
  static void raw_head(Exchange& ex, bool has_body, std::optional<std::size_t> length) {
    const Response& res = ex.res;
    std::string& h = ex.raw_head;
    h.clear();
    h.reserve(256);
    h += "HTTP/";
    h += static_cast<char>('0' + ex.version / 10 % 10);
    h += '.';
    h += static_cast<char>('0' + ex.version % 10);
    h += ' ';
    h += std::to_string(res.status);
    h += ' ';
    h += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
    h += "\r\n";
    bool has_type = for_each_route_header(res, [&h](const std::string& k, const std::string& v) {
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    });
    if (!has_type && has_body) h += "Content-Type: text/plain; charset=utf-8\r\n";
    h += kNoSniff;
    h += ": nosniff\r\n";
    if (ex.version >= 11 && !ex.keep_alive) h += "Connection: close\r\n";
    if (ex.version < 11 && ex.keep_alive) h += "Connection: keep-alive\r\n";
    if (length) {
      h += "Content-Length: ";
      h += std::to_string(*length);
      h += "\r\n";
    }
    h += "\r\n";
  }

  template <class Msg>
  void fill_header(Msg& m, Exchange& ex, bool has_body) {
    const Response& res = ex.res;
    m.version(ex.version);
    m.result(static_cast<unsigned>(res.status));
    bool has_type = for_each_route_header(res, [&m](const std::string& k, const std::string& v) { m.insert(k, v); });
    if (!has_type && has_body) m.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    m.set(kNoSniff, "nosniff");
    m.keep_alive(ex.keep_alive);
  }

  // On the worker: turn our Response into the Beast message (opening a file happens here).
  void build_message(Exchange& ex) {
    Response& res = ex.res;
    if (res.status < 100 || res.status > 999) {
      hai::Log(hai::Level::Error, "handler set an invalid status " + std::to_string(res.status));
      res = Response{};
      res.bare(500);
    }
    int st = res.status;
    bool no_body = (st >= 100 && st < 200) || st == 204 || st == 304;
    if (res.stream && !ex.head && !no_body) {
      ex.streaming = true;
      ex.stream_chunked = ex.version >= 11;
      if (!ex.stream_chunked) ex.keep_alive = false;
      auto& m = ex.msg_empty.emplace();
      fill_header(m, ex, false);
      m.chunked(ex.stream_chunked);
      return;
    }
    if (!res.file_path.empty() && !no_body) {
      bhttp::file_body::value_type body;
      beast::error_code ec;
      body.open(res.file_path.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        if (ex.head) {
          auto& m = ex.msg_empty.emplace();
          fill_header(m, ex, true);
          m.content_length(body.size());
          return;
        }
        auto& m = ex.msg_file.emplace();
        fill_header(m, ex, true);
        m.body() = std::move(body);
        m.prepare_payload();
        return;
      }
      res = Response{};
      res.bare(404);
    }
    std::string_view bytes = no_body ? std::string_view() : res.body_bytes();
    raw_head(ex, !bytes.empty(), no_body ? std::nullopt : std::optional<std::size_t>(bytes.size()));
    ex.raw_body = ex.head ? std::string_view() : bytes;
  }

  void write_message(std::shared_ptr<Exchange> ex) {
    stream_.expires_after(sh_.opts.idle_timeout);
    auto done = [self = shared_from_this(), ex](beast::error_code ec, std::size_t) { self->on_written(ex, ec); };
    if (!ex->raw_head.empty()) {
      std::array<net::const_buffer, 2> bufs{net::buffer(ex->raw_head), net::buffer(ex->raw_body.data(), ex->raw_body.size())};
      return net::async_write(stream_, bufs, std::move(done));
    }
    if (ex->msg_file) return bhttp::async_write(stream_, *ex->msg_file, std::move(done));
    if (ex->streaming) {
      // A stream thread is reserved before anything is written: with all of them busy the client
      // hears so at once instead of waiting, headers sent, behind streams that run for minutes.
      if (sh_.streams_running.fetch_add(1) >= sh_.stream_count) {
        sh_.streams_running.fetch_sub(1);
        hai::Log(hai::Level::Warn, "stream refused: all " + std::to_string(sh_.stream_count) + " stream threads busy");
        return answer_busy();
      }
      ex->stream_sr = std::make_unique<bhttp::response_serializer<bhttp::empty_body>>(*ex->msg_empty);
      return bhttp::async_write_header(stream_, *ex->stream_sr,
                                       [self = shared_from_this(), ex](beast::error_code ec, std::size_t) {
                                         if (ec) {
                                           self->sh_.streams_running.fetch_sub(1);
                                           return self->drop();
                                         }
                                         self->run_stream(ex);
                                       });
    }
    bhttp::async_write(stream_, *ex->msg_empty, std::move(done));
  }

  void on_written(const std::shared_ptr<Exchange>& ex, beast::error_code ec) {
    if (ec) return drop();
    if (!ex->keep_alive) return graceful_close();
    do_read();
  }

  // The stream function runs on the stream pool, on the thread write_message reserved; its chunks
  // come back here one by one.
  void run_stream(std::shared_ptr<Exchange> ex) {
    net::post(*sh_.streams, [self = shared_from_this(), ex] {
      SessionSink sink(self, self->sh_, ex->stream_chunked);
      try {
        ex->res.stream(sink);
      } catch (const std::exception& e) {
        hai::Log(hai::Level::Error, std::string("stream failed: ") + e.what());
      } catch (...) {
      }
      bool gone = sink.gone();
      // Free before the client can see the end: its next stream finds the thread free.
      self->sh_.streams_running.fetch_sub(1);
      net::post(self->stream_.get_executor(), [self, ex, gone] {
        if (gone) return self->drop();
        if (!ex->stream_chunked) return self->graceful_close();  // the close ends the body
        self->stream_.expires_after(kStreamWriteTimeout);
        net::async_write(self->stream_, bhttp::make_chunk_last(),
                         [self, ex](beast::error_code ec, std::size_t) { self->on_written(ex, ec); });
      });
    });
  }

  void start_websocket(std::shared_ptr<Exchange> ex) {
    if (gone_) return;
    gone_ = true;  // the socket and its place are the websocket's from here
    // The request's deadline bounded its guards; the connection it opens lives on without one.
    ex->req->ctx = ex->req->ctx.without_deadline();
    auto ws = std::make_shared<WsSession>(std::move(stream_), std::move(place_), sh_, ex->req->remote_addr);
    ws->accept(std::move(*ex->upgrade_msg), ex->res.headers, ex->ws_route->ws, ex->req);
  }

  // Hands the current exchange's work to the worker pool. A full queue, or a wait for a worker
  // longer than the queue timeout, is answered 503 with Retry-After at once instead of being run
  // late: the client may try again, and nothing of it has run. The pool itself expires a request
  // that no worker took in time, so a queued request costs no timer of its own.
  template <class Fn>
  void to_worker(Fn work) {
    if (sh_.queued.load(std::memory_order_relaxed) >= sh_.max_queue) return answer_busy();
    sh_.queued.fetch_add(1, std::memory_order_relaxed);
    auto refuse = [self = shared_from_this(), ex = ex_] {
      net::post(self->stream_.get_executor(), [self, ex] {
        if (!self->gone_ && self->ex_ == ex) self->answer_busy();
      });
    };
    sh_.workers->post_until(
        ex_->req->arrived + sh_.queue_timeout,
        [self = shared_from_this(), ex = ex_, refuse, work = std::move(work)]() mutable {
          self->sh_.queued.fetch_sub(1, std::memory_order_relaxed);
          // Taken just before the watch came by: still too late to start.
          if (std::chrono::steady_clock::now() - ex->req->arrived >= self->sh_.queue_timeout) return refuse();
          work();
        },
        [sh = &sh_, refuse] {
          sh->queued.fetch_sub(1, std::memory_order_relaxed);
          refuse();
        });
  }

  void answer_busy() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sh_.queue_timeout).count();
    answer_and_close(503, std::to_string(std::max<long long>(1, secs)));
  }

  // A body past its limit (the upload limit of a multipart body, else the body limit): 413 with the
  // route's message in the API's envelope, then close.
  void answer_too_large(bool upload) {
    if (!ex_ || !sh_.opts.error_body) return answer_and_close(413);
    const std::uint64_t limit = upload ? ex_->upload_limit : ex_->body_limit;
    const RouteOptions* o = ex_->route ? &ex_->route->opts : nullptr;
    std::string message;
    try {
      message = o && o->too_large ? o->too_large(limit) : TooLargeText(limit);
    } catch (...) {
      message = TooLargeText(limit);
    }
    answer_and_close(413, {}, sh_.opts.error_body(message));
  }

  // A malformed or refused request: answer, then close without reading what is left. With
  // `json`, that is the body (application/json), else the reason phrase.
  void answer_and_close(int status, const std::string& retry_after = {}, std::string json = {}) {
    tell_refused(status);
    chunk_.reset();
    body_parser_.reset();
    header_parser_.reset();
    release_exchange();
    auto m = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    m->set(bhttp::field::content_type, json.empty() ? "text/plain; charset=utf-8" : "application/json");
    m->set(kNoSniff, "nosniff");
    m->body() = json.empty() ? std::string(reason_phrase(status)) : std::move(json);
    if (!retry_after.empty()) m->set(bhttp::field::retry_after, retry_after);
    m->keep_alive(false);
    m->prepare_payload();
    stream_.expires_after(sh_.opts.idle_timeout);
    bhttp::async_write(stream_, *m, [self = shared_from_this(), m](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->graceful_close();
    });
  }

  // An answer that no middleware saw (refused on the head or body, or shed) still reaches the
  // access log. One the middleware saw is told no more: a stream refused for want of a stream
  // thread had its line when its handler returned.
  void tell_refused(int status) {
    if (!sh_.opts.on_refused || (ex_ && ex_->ran)) return;
    std::optional<Request> bare;
    Request& req = ex_ ? *ex_->req : bare.emplace();
    if (req.remote_addr.empty() && !sh_.opts.behind_proxy) req.remote_addr = peer_;  // refused before it was set
    sh_.opts.on_refused(req, status);
  }

  // Half-close and drain for a moment, so the client reads the answer instead of a reset.
  void graceful_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_.reset(new char[16 * 1024]);
    lingered_ = 0;
    stream_.expires_after(kLingerTimeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(linger_.get(), 16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->drop();
                              self->drain();
                            });
  }

  // Closes the socket and gives back its place; nothing else. Whatever is still pending on it
  // completes with an error (or, already done, finds the connection gone) and ends there, on the
  // parser, buffers and exchange it owns, which are freed with the session.
  void drop() {
    if (gone_) return;
    gone_ = true;
    held();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    place_.release();
    if (std::exchange(gives_back_spare_, false) && sh_.spare_back) sh_.spare_back();
    if (std::exchange(counted_refusal_, false) && sh_.refusal_done) sh_.refusal_done();
  }

  Shared& sh_;
  bool gives_back_spare_ = false;
  bool counted_refusal_ = false;
  bool fresh_ = true;       // no request has come on it yet
  bool gone_ = false;       // closed: what completes after finds nothing more to do
  bool head_late_ = false;  // the head's bound came while it was still arriving: 408
  ConnectionBudget::Clock::time_point head_since_{};
  ConnectionBudget::Place place_;
  beast::tcp_stream stream_;
  net::steady_timer budget_timer_;
  beast::flat_buffer buffer_{kReadBufferMax};
  bool chunked_body_ = false;  // the body being read is chunked: the buffer is capped lower
  std::string peer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_parser_;
  std::unique_ptr<char[]> chunk_;  // only while a body is read: idle connections stay small
  std::unique_ptr<char[]> linger_;
  std::size_t lingered_ = 0;
  std::shared_ptr<Exchange> ex_;
};

bool SessionSink::write(std::string_view chunk) {
  if (gone_) return false;
  if (chunk.empty()) return true;  // an empty chunk would end the body
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  auto s = s_;
  // A copy: when the server stops, this call returns before the write could run.
  auto data = std::make_shared<std::string>(chunk);
  net::post(s->stream().get_executor(), [s, data, done, chunked = chunked_] {
    s->stream().expires_after(kStreamWriteTimeout);
    auto written = [done, data](beast::error_code ec, std::size_t) { done->set_value(!ec); };
    if (chunked)
      net::async_write(s->stream(), bhttp::make_chunk(net::buffer(*data)), std::move(written));
    else
      net::async_write(s->stream(), net::buffer(*data), std::move(written));
  });
  while (fut.wait_for(200ms) != std::future_status::ready) {
    if (sh_.stopping.load()) {
      gone_ = true;
      return false;
    }
  }
  gone_ = !fut.get();
  return !gone_;
}

void SessionSink::end() {
  if (gone_) return;
  gone_ = true;
  // The stream's chunks are written on the connection's own executor, so the close queues behind
  // a write still in flight; the stream's own end then finds the connection gone and drops it.
  auto s = s_;
  net::post(s->stream().get_executor(), [s] { s->drop(); });
}

}  // namespace

// ---------------------------------------------------------------- server

// Each I/O thread runs an io_context of its own and every connection lives on one of them, so
// a connection's handlers never run concurrently (no strands) and the threads share no
// scheduler lock.
struct Server::Impl {
  Shared sh;
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::vector<std::thread> io_threads;
  std::size_t next_ioc = 0;
  std::chrono::steady_clock::time_point last_accept_log{};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;

  // A descriptor held for the moment the open-file limit is reached all the same: let go, it
  // takes the connection waiting in the listen backlog so that it is answered, not left to hang.
  int spare = -1;
  // New connections past the budget whose room is being made, refused ones not yet closed, and
  // whether accepting waits for them. The refusals stay well inside what the budget keeps beside
  // the client connections for files and refusals.
  static constexpr std::size_t kRoomInFlight = 4;
  static constexpr std::size_t kRefusingMost = 32;
  std::size_t making_room = 0;
  std::size_t refusing = 0;
  bool accept_paused = false;

  void keep_spare() {
    if (spare < 0 && acceptor && acceptor->is_open()) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  void accept() {
    keep_spare();
    const std::size_t lane = next_ioc++ % iocs.size();
    acceptor->async_accept(*iocs[lane], [this, lane](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      // Nothing that fails here may end the accepting: whatever throws is told, and accepting
      // goes on a moment later.
      try {
        if (ec == net::error::no_descriptors || ec == beast::error_code(ENFILE, beast::system_category()))
          return out_of_descriptors(ec, lane);
        if (ec) {
          // A failure of the moment (memory, a connection reset in the backlog): say so (once a
          // second at most) and try again shortly instead of spinning.
          log_accept_failure(ec);
          return retry_after(50ms);
        }
        admit(std::move(socket), lane);
      } catch (const std::exception& e) {
        hai::Log(hai::Level::Error, std::string("accepting a connection failed: ") + e.what());
        return retry_after(50ms);
      }
      if (!may_accept()) {
        accept_paused = true;  // resumed as room is made, or as refused clients go
        return;
      }
      accept();
    });
  }

  void retry_after(std::chrono::milliseconds pause) {
    retry->expires_after(pause);
    retry->async_wait([this](beast::error_code e) {
      if (!e) accept();
    });
  }

  void log_accept_failure(const beast::error_code& ec) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_accept_log < 1s) return;
    last_accept_log = now;
    hai::Log(hai::Level::Error, "accept failed: " + ec.message() +
                                    (ec == net::error::no_descriptors ? " (open-file limit reached)" : ""));
  }

  // A new connection: served within the budget; past it, once the budget has let one go to make
  // room, or else answered 503 and closed (it costs a descriptor for a moment, never a wait).
  //
  // While room is being made for a few, or many refused connections are still being answered,
  // the next connections wait in the listen backlog for a moment rather than being accepted. A
  // flood of new connections past the budget would otherwise claim every connection that may go
  // before one is let go (a request beside the flood would find none left and be refused), and
  // its refusals, each a descriptor until its client has read the answer and closed, would take
  // the descriptors kept for the database and files.
  void admit(tcp::socket socket, std::size_t lane) {
    auto s = std::make_shared<HttpSession>(std::move(socket), sh.budget->take_place(), sh, lane);
    if (!sh.budget->over()) return s->run();
    ++making_room;
    sh.budget->make_room([this, s](bool made) {
      if (made) {
        s->run();
      } else {
        ++refusing;  // refused at once, on this thread
        s->count_as_refusal();
        s->refuse();
      }
      net::post(*iocs.front(), [this] {
        --making_room;
        resume_accepting();
      });
    });
  }

  bool may_accept() const { return making_room < kRoomInFlight && refusing < kRefusingMost; }

  void resume_accepting() {
    if (!accept_paused || !may_accept() || !acceptor->is_open()) return;
    accept_paused = false;
    accept();
  }

  // The open-file limit is reached (the budget left too little for what else the process opened).
  // The spare descriptor takes the waiting connection: it is served when the budget can let one
  // go to make room, else it hears 503 at once. Without a spare (not taken back yet) one is let go
  // if one may go, and accepting resumes a moment later.
  void out_of_descriptors(const beast::error_code& ec, std::size_t lane) {
    log_accept_failure(ec);
    if (spare < 0) {
      keep_spare();
      if (spare < 0) {
        // The spare is out (answering a refusal, or its descriptor taken meanwhile by another).
        const bool room = sh.budget->let_one_go();
        return retry_after(room ? 5ms : 10ms);
      }
    }
    ::close(spare);
    spare = -1;
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket sock(*iocs[lane]);
      beast::error_code aec;
      sock.assign(acceptor->local_endpoint().protocol(), fd, aec);
      if (aec) {
        ::close(fd);
      } else {
        auto s = std::make_shared<HttpSession>(std::move(sock), sh.budget->take_place(), sh, lane);
        sh.budget->make_room([s](bool made) {
          // Served once one has been let go (the spare is taken again after that close); else told
          // 503 on the spare's descriptor, which comes back once the client has read the answer
          // and closed (a socket closed with the client's request unread would be reset, and the
          // answer lost with it).
          if (made) return s->run();
          s->give_back_spare_when_closed();
          s->refuse();
        });
      }
    }
    accept();  // takes the spare again first, which fails until a descriptor is free: retried
  }
};

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>()) { impl_->sh.opts = std::move(opts); }

Server::~Server() {
  stop();
  // Queued handlers hold sessions that refer to the pools' owner: drop them before it goes.
  impl_->iocs.clear();
}

Router& Server::router() { return impl_->sh.router; }

unsigned short Server::start(const std::string& host, const std::string& port) {
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.started) throw std::runtime_error("server already started");
  unsigned n = std::max(1u, im.sh.opts.io_threads);
  for (unsigned i = 0; i < n; ++i) {
    im.iocs.push_back(std::make_unique<net::io_context>(1));
  }
  net::io_context& first = *im.iocs.front();

  std::string h = host.empty() ? "0.0.0.0" : host;
  auto fail = [&](const std::string& what, const beast::error_code& ec) {
    throw std::runtime_error("listen tcp " + host + ":" + port + ": " + what + ": " + ec.message());
  };
  beast::error_code ec;
  tcp::resolver resolver(first);
  auto results = resolver.resolve(h, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) fail("lookup", ec);
  tcp::endpoint ep = results.begin()->endpoint();
  auto acc = std::make_unique<tcp::acceptor>(first);
  acc->open(ep.protocol(), ec);
  if (ec) fail("socket", ec);
  acc->set_option(net::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) fail("bind", ec);
  acc->listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen", ec);
  unsigned short bound = acc->local_endpoint().port();
  im.acceptor = std::move(acc);
  im.retry = std::make_unique<net::steady_timer>(first);

  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // Workers about as many as cores: more only add wake-ups and contention, not throughput.
  unsigned workers = im.sh.opts.worker_threads ? im.sh.opts.worker_threads : std::max(4u, hw);
  im.sh.workers = std::make_unique<util::WorkerPool>(workers, im.sh.opts.worker_nice);
  im.sh.max_queue = im.sh.opts.max_queue ? im.sh.opts.max_queue : std::size_t{workers} * 256;
  im.sh.queue_timeout = im.sh.opts.queue_timeout;
  im.sh.stream_count = std::max(1u, im.sh.opts.stream_threads);
  im.sh.streams = std::make_unique<net::thread_pool>(im.sh.stream_count);
  im.sh.spare_back = [&im] { net::post(*im.iocs.front(), [&im] { im.keep_spare(); }); };
  im.sh.refusal_done = [&im] {
    net::post(*im.iocs.front(), [&im] {
      --im.refusing;
      im.resume_accepting();
    });
  };
  {
    ConnectionBudget::Settings b;
    b.most = im.sh.opts.max_connections;
    b.idle_timeout = im.sh.opts.idle_timeout;
    b.fresh_grace = im.sh.opts.fresh_grace;
    b.head_timeout = im.sh.opts.head_timeout;
    std::vector<ConnectionBudget::Run> lanes;
    for (auto& ioc : im.iocs)
      lanes.push_back([ctx = ioc.get()](std::function<void()> fn) { net::post(*ctx, std::move(fn)); });
    im.sh.budget = std::make_unique<ConnectionBudget>(b, std::move(lanes));
    // The descriptor a connection let go leaves goes back to the spare first, if it was spent.
    im.sh.budget->on_let_go(im.sh.spare_back);
  }
  for (auto& ioc : im.iocs) {
    im.work.emplace_back(ioc->get_executor());
    // Each I/O thread's event descriptors (epoll, its wake-up and its timer) are made now, not by
    // its first connection, which may come at the open-file limit.
    net::steady_timer make_reactor(*ioc);
  }
  im.accept();
  for (auto& ioc : im.iocs)
    im.io_threads.emplace_back([ctx = ioc.get()] {
      // A completion handler that throws must not end an I/O thread.
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          hai::Log(hai::Level::Error, std::string("io thread: ") + e.what());
        } catch (...) {
        }
      }
    });
  im.started = true;
  return bound;
}

void Server::listen(const std::string& host, const std::string& port,
                    const std::function<void(unsigned short)>& on_listening) {
  const unsigned short bound = start(host, port);
  if (on_listening) on_listening(bound);
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [this] { return impl_->stopped; });
}

void Server::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (!im.started || im.stopped) {
      im.stopped = true;
      im.cv.notify_all();
      return;
    }
    im.stopped = true;
  }
  im.sh.stopping.store(true);
  net::post(*im.iocs.front(), [&im] {
    beast::error_code ec;
    im.acceptor->close(ec);
    im.retry->cancel();
  });
  im.work.clear();
  for (auto& ioc : im.iocs) ioc->stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  im.sh.workers->stop();
  im.sh.streams->stop();
  im.sh.workers->join();
  im.sh.streams->join();
  // Tasks that never ran hold sessions: free them while their io_contexts still exist.
  im.sh.workers.reset();
  im.sh.streams.reset();
  im.retry.reset();
  im.acceptor.reset();
  if (im.spare >= 0) ::close(std::exchange(im.spare, -1));
  im.cv.notify_all();
}

}  // namespace cbt::http
