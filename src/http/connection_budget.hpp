#pragma once
// The connection budget: how many client connections the server holds, and which one goes when
// a new one comes past it.
//
// The rule. At most `most` client connections (HTTP and websocket) hold a place at once (0: no
// bound of the server's own; the open-file limit is then the only one). Each connection is, to
// the budget, in one of three states:
//   - idle: waiting for a request of which nothing has arrived. Kept alive after an answer it may
//     be let go at once; just accepted and silent, only once it has been so for `fresh_grace` (its
//     client is about to send, and a new connection cut before its first request loses that
//     request unanswered). Closed at `idle_timeout` whatever the budget.
//   - head arriving: a read has found its request head begun and not whole (a real client sends
//     its head in one packet, so this is a slow client). It may be let go, the eldest first; still
//     arriving at `head_timeout` it is answered 408 and closed, whatever the budget.
//   - held: its head is whole (a request in flight, an answer being written, a stream, a
//     websocket, a close under way), or its bytes are being read. Never let go to make room.
// A new connection within the budget is served. Past it, room is made before it is served: the
// eldest idle connection that may go is let go, else the eldest head still arriving; with
// neither, the new connection is answered 503 with Retry-After and closed. Heads go at any age:
// a bound of their own before they may go would have clients that are refused and come straight
// back let every head go the moment it reached the bound, and a new request would find none.
//
// Letting go. A connection is let go only on its own I/O thread and only by closing its socket
// (or, for the 408, cancelling its read): its pending completions then run to their end on state
// that still lives, and the parser and buffers are reset only by the handler that owns the next
// read. An idle connection waits for its socket to be readable, not in a read, so the bytes of a
// request that comes meanwhile stay in the socket, where the thread letting one go sees them and
// keeps that one (it reads its request next). The lists below are linked and unlinked on their
// connections' own threads only; the acceptor reads their counts, and claims one connection of a
// list before it asks that thread to let one go, so that a burst of new connections never counts
// one connection twice.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace cbt::http {

class ConnectionBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a function on one I/O thread.
  using Run = std::function<void(std::function<void()>)>;

  struct Settings {
    std::size_t most = 0;
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds fresh_grace{1000};
    std::chrono::milliseconds head_timeout{5000};
  };

  // One connection's place, held from its accept until its socket is closed. Moves with the
  // socket (an upgrade hands it to the websocket); given back once.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::exchange(o.count_, nullptr);
      }
      return *this;
    }
    ~Place() { release(); }
    void release() {
      if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
    }

   private:
    friend class ConnectionBudget;
    explicit Place(std::atomic<std::size_t>& count) : count_(&count) { count.fetch_add(1); }
    std::atomic<std::size_t>* count_ = nullptr;
  };

  class Entry;

  // lanes[i] runs a function on I/O thread i; lanes[0] is the acceptor's.
  ConnectionBudget(Settings settings, std::vector<Run> lanes);
  ~ConnectionBudget();
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  const Settings& settings() const { return settings_; }
  // Acceptor's thread: a new connection's place, and whether it stands past the budget.
  Place take_place() { return Place(count_); }
  bool over() const { return settings_.most > 0 && count_.load() > settings_.most; }

  // Acceptor's thread: room for a connection past the budget. done(true) runs once one has been
  // let go (on that one's thread); done(false) at once when none may go (the new one is refused,
  // and counted so).
  void make_room(std::function<void(bool)> done);
  // Acceptor's thread: lets one go that may go, with no new connection waiting (the open-file
  // limit is reached and a descriptor must come free). False when none may go.
  bool let_one_go();
  // Told on a connection's thread each time one has been let go.
  void on_let_go(std::function<void()> fn) { on_let_go_ = std::move(fn); }

 private:
  struct List;
  struct Lane;
  enum class Kind { kIdle, kHead };

  bool try_room(const std::function<void(bool)>& done);
  void log_past_budget();

  Settings settings_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> count_{0};
  std::function<void()> on_let_go_;
  // What the budget did since its last line (acceptor's thread, but for the let-go count).
  std::atomic<std::size_t> let_go_{0};
  std::size_t refused_ = 0;
  Clock::time_point last_log_{};
};

// A connection as the budget sees it; the HTTP session derives from it. Every call is made on the
// connection's own I/O thread.
class ConnectionBudget::Entry {
 public:
  Entry(ConnectionBudget& budget, std::size_t lane);
  virtual ~Entry();  // leaves its list (its thread, or once the threads have stopped)
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 protected:
  // Nothing of a request has arrived; `fresh`: none has been, since the accept.
  void waiting(bool fresh);
  // Bytes have come: out of the lists while they are read.
  void reading();
  // The head is not whole after a read; it began to arrive at `since`.
  void head_arriving(Clock::time_point since);
  // The head is whole, or the connection is closing: never let go from here on.
  void held();
  // The timer asked for by wake_at fired (it may fire early or late: the times are looked at).
  void wake();

  // The connection's one timer, set to `at` (replacing whatever it was set to).
  virtual void wake_at(Clock::time_point at) = 0;
  // Closes the socket and nothing more: the pending completions end the connection.
  virtual void let_go() = 0;
  // A head still arriving at its bound: cancels the read, whose completion answers 408.
  virtual void head_too_slow() = 0;
  // Whether bytes of a request wait unread (an idle one with bytes is not idle).
  virtual bool bytes_waiting() = 0;

 private:
  friend class ConnectionBudget;
  friend struct ConnectionBudget::List;
  enum class Phase : std::uint8_t { kOut, kFresh, kIdle, kHead };

  void list_in(Phase phase);
  void unlist();
  void follow(Clock::time_point now);

  ConnectionBudget& budget_;
  Lane& lane_;
  Phase phase_ = Phase::kOut;
  bool listed_ = false;
  Entry* prev_ = nullptr;
  Entry* next_ = nullptr;
  Clock::time_point since_{};      // when its phase began
  std::int64_t listed_at_ns_ = 0;  // when it was listed: the eldest of a list goes first
};

}  // namespace cbt::http
