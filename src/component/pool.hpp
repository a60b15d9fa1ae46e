#pragma once
// The process's one PostgreSQL connection pool.
//
// Limits, in the order they are applied: longest life, longest idle time (minutes), idle
// connections kept, open connections allowed; a value <= 0 means never / never / keep none /
// unlimited. When the open limit is above 0 and below the idle limit, the idle limit is lowered to
// it. A caller that needs a connection while the open limit is reached waits no longer than its
// context's deadline. Broken connections, and connections handed back while a transaction may still
// be open on them (or inside one, by the session's own state), are closed instead of pooled.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "util/context.hpp"

struct pg_conn;

namespace cbt::component {

struct PoolOptions {
  std::string conninfo;
  std::chrono::minutes max_lifetime{0};
  std::chrono::minutes max_idle_time{0};
  std::int64_t max_idle = 0;
  std::int64_t max_open = 0;
};

// libpq keyword='value' text with every value quoted (\ and ' escaped), so that a password with a
// blank or a quote works. The session zone goes through options='-c TimeZone=…' (libpq has no
// TimeZone keyword) together with DateStyle=ISO, which the row mapping relies on.
std::string connection_string(const config::DatabaseConf& db);
// One value quoted for a libpq connection text.
std::string quote_conninfo_value(std::string_view v);
// A message of libpq's without the line break (and blanks) it ends with; "" for none.
std::string pq_message(const char* text);

// The statements prepared on one session, by their text, the most recently used last: the server
// then parses and plans a statement once per session instead of at every run. Bounded: texts
// built with a varying number of placeholders must not pile up on the server.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 192;
  static constexpr std::size_t kLongestText = 64 * 1024;
  // The name the text is prepared under on this session; nullptr when it is not.
  const std::string* find(const std::string& text);
  // Whether a new text would push the least recently used one out.
  bool full() const { return names_.size() >= kCapacity; }
  // The name of the least recently used text, which it forgets (for DEALLOCATE).
  std::string evict();
  // Records the text as prepared under the returned (new) name.
  const std::string& add(const std::string& text);
  void forget(const std::string& text);

 private:
  struct Entry {
    std::string name;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Entry> names_;
  std::list<std::string> order_;  // texts, least recently used first
  std::uint64_t next_ = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection lent to one caller; goes back to the pool (or is closed) when destroyed.
  class Lease {
   public:
    Lease();
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    pg_conn* conn() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Close the connection instead of pooling it (broken, cancelled, or left in a transaction).
    void discard() noexcept { discard_ = true; }
    // Last statement_timeout sent on this session (ms; 0 = none), so unchanged values are not resent.
    std::int64_t& session_timeout_ms();
    // What this session has prepared.
    StatementCache& statements();

   private:
    friend class Pool;
    struct Slot;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot);
    void give_back() noexcept;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Slot> slot_;
    pg_conn* conn_ = nullptr;
    bool discard_ = false;
  };

  struct Stats {
    std::int64_t open = 0;      // connections open now (lent + idle + being opened)
    std::int64_t idle = 0;      // pooled, not lent
    std::int64_t max_open_seen = 0;
    std::int64_t opened_total = 0;  // connections ever opened
  };

  // Opening does not connect.
  static std::shared_ptr<Pool> open(PoolOptions opts);
  ~Pool();

  // A connection, reusing an idle one when there is one. Throws domain::DeadlineExceeded when the
  // context's deadline has passed or passes while waiting; domain::Failure when connecting fails.
  Lease acquire(const Context& ctx);
  // Runs "SELECT 1" on a connection of the pool.
  void ping(const Context& ctx);

  Stats stats() const;
  const PoolOptions& options() const { return opts_; }

 private:
  explicit Pool(PoolOptions opts);
  struct Idle;
  void release(std::unique_ptr<Lease::Slot> slot, bool discard) noexcept;
  bool expired_locked(const Lease::Slot& s, std::chrono::steady_clock::time_point now) const;
  // Closes (into out) idle connections beyond the idle limit that lingered unused long enough.
  void trim_surplus_locked(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<Lease::Slot>>& out);
  static constexpr std::chrono::seconds kSurplusLinger{5};

  PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Lease::Slot>> idle_;
  std::int64_t open_ = 0;
  std::int64_t max_open_seen_ = 0;
  std::int64_t opened_total_ = 0;
};

// Opens the pool and pings it once without a deadline. On failure writes
// "failed open connection to db: " + the error through the plain logger, waits 5 s and exits 1.
std::shared_ptr<Pool> GetDatabaseConnection(const config::DatabaseConf& db);

}  // namespace cbt::component
