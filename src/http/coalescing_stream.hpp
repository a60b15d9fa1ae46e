#pragma once
// A write-gathering stream layer for the server's websockets. Included by server.cpp only, so
// that Asio and Beast stay out of the other translation units.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http/framing.hpp"

namespace cbt::http::detail {

// A proctor's socket takes hundreds of frames a second. Written one by one, every frame costs a
// send of its own and, at the peer, a wake-up of its own. Below the websocket stream this layer
// takes a write's bytes and completes it at once while earlier bytes are still going out; what
// gathers meanwhile leaves in the next single socket write. Bytes leave in the order they were
// written, so frames (the websocket's own control frames included) are never interleaved. Once
// kBacklog bytes wait, a write completes only when they have been handed to the socket: a peer
// that stops reading stalls the writer, and so trips its write deadline, as a plain socket would.
// The owner corks the layer while it writes what it has queued: writes then only gather (up to
// kBacklog) and leave together when it uncorks. One write at a time, as the websocket
// stream issues them; reads pass straight through.
//
// The layer also follows the frames going out, for one repair: the websocket stream answers a
// peer's close frame by echoing its code, and takes every code from 3000 up as valid, 5000 and
// 65535 included. A close frame going out with a code no endpoint may use carries 1002 (protocol
// error) instead, so such a close fails the connection as RFC 6455 asks.
template <class NextLayer>
class CoalescingStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using error_code = boost::system::error_code;

  static constexpr std::size_t kBacklog = 64 * 1024;
  // A buffer grown by a burst is given back once the burst has left.
  static constexpr std::size_t kKeepCapacity = 8 * 1024;

  explicit CoalescingStream(NextLayer&& next) : st_(std::make_shared<State>(std::move(next))) {}

  executor_type get_executor() noexcept { return st_->next.get_executor(); }
  NextLayer& next_layer() noexcept { return st_->next; }
  const NextLayer& next_layer() const noexcept { return st_->next; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return st_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [st = st_](auto handler, const ConstBufferSequence& b) { write(st, std::move(handler), b); }, token,
        buffers);
  }

  // Corked, writes gather without being sent; uncorking sends what gathered.
  void set_corked(bool corked) {
    st_->corked = corked;
    if (!corked && !st_->flushing && !st_->pending.empty() && !st_->failed) flush(st_);
  }

  // What is written from now on is websocket frames (the handshake's answer is not): the close
  // codes going out are followed from here.
  void begin_frames() { st_->framed = true; }

  // Whether a socket write is under way, and since when.
  bool sending() const noexcept { return st_->flushing; }
  std::chrono::steady_clock::time_point sending_since() const noexcept { return st_->flush_began; }

  // Completes once everything written so far has been handed to the socket (or the socket failed).
  template <class Token>
  auto async_drain(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [st = st_](auto handler) {
          if (!st->flushing && !st->pending.empty() && !st->failed) flush(st);
          if (!st->flushing) {
            boost::asio::post(st->next.get_executor(), boost::beast::bind_front_handler(std::move(handler), st->failed));
            return;
          }
          st->waiting.lock()->drained = slot_of([h = std::move(handler)](error_code ec) mutable { std::move(h)(ec); });
        },
        token);
  }

 private:
  // A completion waiting in the layer: move-only, called once.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void operator()(error_code ec) = 0;
  };
  template <class F>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(F&& fn) : f(std::move(fn)) {}
    void operator()(error_code ec) override { std::move(f)(ec); }
    F f;
  };
  using Slot = std::unique_ptr<Waiter>;
  template <class F>
  static Slot slot_of(F&& f) {
    return std::make_unique<WaiterOf<std::decay_t<F>>>(std::forward<F>(f));
  }

  // What waits on the socket write under way. It belongs to that write's completion, not to the
  // layer: a waiter holds its operation's owner (a websocket session, which owns this layer), so
  // kept here it would keep the session alive for ever once its io_context stopped with the write
  // still pending (a peer that reads nothing) and destroyed the write's completion uncalled.
  // Owned by the completion, it goes with it.
  struct Waiting {
    Slot parked;   // a write waiting for the backlog
    Slot drained;  // a drain waiting for the last byte
  };

  struct State {
    explicit State(NextLayer&& n) : next(std::move(n)) {}
    NextLayer next;
    std::string pending;  // written, not yet handed to the socket
    std::string sending;  // in the socket write under way
    bool flushing = false;
    std::chrono::steady_clock::time_point flush_began;
    bool corked = false;
    error_code failed;  // the socket's first write error, the answer to every later write
    std::weak_ptr<Waiting> waiting;  // of the socket write under way (while flushing)
    // Where the outgoing frames stand: header bytes of the next frame gathered so far, or the
    // payload bytes of the current one still to come.
    bool framed = false;
    unsigned char head[14] = {};
    std::size_t head_len = 0;
    std::uint64_t payload_left = 0;
  };

  // Walks the n bytes just written at p, frame by frame, and gives a close frame whose code no
  // endpoint may use the code 1002. Server frames are unmasked; a control frame's payload (at
  // most 125 bytes) comes in the same write as its header.
  static void follow_frames(State& st, char* p, std::size_t n) {
    while (n > 0) {
      if (st.payload_left > 0) {
        const std::size_t k = st.payload_left < n ? static_cast<std::size_t>(st.payload_left) : n;
        p += k;
        n -= k;
        st.payload_left -= k;
        continue;
      }
      st.head[st.head_len++] = static_cast<unsigned char>(*p++);
      --n;
      if (st.head_len < 2) continue;
      const unsigned len7 = st.head[1] & 0x7Fu;
      const bool masked = (st.head[1] & 0x80u) != 0;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if (st.head_len < 2 + ext + (masked ? 4 : 0)) continue;
      std::uint64_t len = len7;
      if (ext) {
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | st.head[2 + i];
      }
      const bool close = (st.head[0] & 0x0Fu) == 0x8;
      st.head_len = 0;
      st.payload_left = len;
      if (close && !masked && len >= 2 && n >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                                     static_cast<unsigned char>(p[1]));
        if (!close_code_defined(code)) {
          p[0] = static_cast<char>(0x03);  // 1002
          p[1] = static_cast<char>(0xEA);
        }
      }
    }
  }

  template <class Handler, class ConstBufferSequence>
  static void write(const std::shared_ptr<State>& st, Handler handler, const ConstBufferSequence& b) {
    auto ex = st->next.get_executor();
    if (st->failed) {
      boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), st->failed, std::size_t{0}));
      return;
    }
    const std::size_t n = boost::beast::buffer_bytes(b);
    const std::size_t at = st->pending.size();
    st->pending.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(st->pending.data() + at, n), b);
    if (st->framed) follow_frames(*st, st->pending.data() + at, n);
    if (!st->flushing && (!st->corked || st->pending.size() >= kBacklog)) flush(st);
    if (st->pending.size() < kBacklog) {
      boost::asio::post(ex, boost::beast::bind_front_handler(std::move(handler), error_code{}, n));
      return;
    }
    st->waiting.lock()->parked =
        slot_of([h = std::move(handler), n](error_code ec) mutable { std::move(h)(ec, ec ? std::size_t{0} : n); });
  }

  static void finish(Slot& slot, const executor_type& ex, error_code ec) {
    if (!slot) return;
    boost::asio::post(ex, [h = std::move(slot), ec] { (*h)(ec); });
  }

  // Hands what gathered to the socket. Whoever waits meanwhile waits in `Waiting`, whose only
  // owner is this write's completion.
  static void flush(const std::shared_ptr<State>& st, Slot drained = {}) {
    st->flushing = true;
    st->flush_began = std::chrono::steady_clock::now();
    st->sending.swap(st->pending);
    st->pending.clear();
    auto w = std::make_shared<Waiting>();
    w->drained = std::move(drained);
    st->waiting = w;
    boost::asio::async_write(st->next, boost::asio::buffer(st->sending), [st, w](error_code ec, std::size_t) {
      st->sending.clear();
      const auto ex = st->next.get_executor();
      Slot parked = std::move(w->parked);
      Slot drained = std::move(w->drained);
      if (ec) {
        st->failed = ec;
        st->flushing = false;
        std::string().swap(st->pending);
        std::string().swap(st->sending);
        finish(parked, ex, ec);
        finish(drained, ex, ec);
        return;
      }
      if (!st->pending.empty() && (!st->corked || parked || drained)) {
        flush(st, std::move(drained));  // the parked write's bytes leave with this one: it may go on
        finish(parked, ex, {});
        return;
      }
      st->flushing = false;
      if (st->sending.capacity() > kKeepCapacity) std::string().swap(st->sending);
      if (st->pending.empty() && st->pending.capacity() > kKeepCapacity) std::string().swap(st->pending);
      finish(parked, ex, {});
      finish(drained, ex, {});
    });
  }

  std::shared_ptr<State> st_;
};

// The websocket's closing handshake ends here: what is still gathered (its close frame among it)
// leaves before the socket is shut.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& s, TeardownHandler&& handler) {
  s.async_drain([&s, role, h = std::forward<TeardownHandler>(handler)](boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
}

template <class NextLayer>
void teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace cbt::http::detail
