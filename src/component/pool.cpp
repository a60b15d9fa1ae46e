/*
 * Lends libpq connections to callers and takes them back, with the connection text and the
 * per-session record of prepared statements alongside. acquire hands out a Lease around a Slot,
 * reusing an idle one or connecting anew, and waits when the open limit is reached; destroying the
 * Lease leads through give_back to release, which pools or closes the Slot. mu_ guards the idle
 * queue and the counters, while connecting and closing happen outside it. What a session remembers
 * travels in its Slot, so the next borrower finds it unchanged.
 */
#include "component/pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "domain/errors.hpp"
#include "util/hai/hai.hpp"

namespace cbt::component {

using Clock = std::chrono::steady_clock;

namespace {
struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Usable for the next caller: connected and outside any transaction.
bool reusable(PGconn* c) { return c && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE; }
}  // namespace

// A connection together with what is known of its session. timeout_ms and statements describe
// state on the server's side, so they must live and die with conn: a new connection starts with 0
// and an empty cache.
struct Pool::Lease::Slot {
  std::unique_ptr<PGconn, Finish> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
  std::int64_t timeout_ms = 0;
  StatementCache statements;
};

// ---------------------------------------------------------------- connection text

std::string pq_message(const char* text) {
  std::string msg = text ? text : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

std::string quote_conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

namespace {

// A value inside options='…': blanks separate arguments there unless escaped with a backslash.
std::string escape_option_arg(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void add_kv(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;  // libpq's default
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  out += quote_conninfo_value(value);
}

}  // namespace

std::string connection_string(const config::DatabaseConf& db) {
  std::string out;
  add_kv(out, "host", db.Host);
  add_kv(out, "user", db.User);
  add_kv(out, "password", db.Pass);
  add_kv(out, "dbname", db.Name);
  add_kv(out, "port", db.Port);
  add_kv(out, "sslmode", "disable");
  std::string options = "-c DateStyle=ISO";
  if (!db.Tz.empty()) options = "-c TimeZone=" + escape_option_arg(db.Tz) + " " + options;
  add_kv(out, "options", options);
  return out;
}

// ---------------------------------------------------------------- lease

Pool::Lease::Lease() = default;

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)), conn_(slot_->conn.get()) {}

// Moving empties the smart pointers but not the raw conn_, which must be cleared by hand or the
// source would still test as holding a connection.
Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), slot_(std::move(o.slot_)), conn_(o.conn_), discard_(o.discard_) {
  o.conn_ = nullptr;
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  // Without this check a self-move would give the connection back and leave the lease empty.
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    slot_ = std::move(o.slot_);
    conn_ = o.conn_;
    discard_ = o.discard_;
    o.conn_ = nullptr;
  }
  return *this;
}

Pool::Lease::~Lease() { give_back(); }

// Needs a lease that holds a connection: slot_ is null in an empty or moved-from one. The same
// goes for statements().
std::int64_t& Pool::Lease::session_timeout_ms() { return slot_->timeout_ms; }
StatementCache& Pool::Lease::statements() { return slot_->statements; }

// ---------------------------------------------------------------- prepared statements

const std::string* StatementCache::find(const std::string& text) {
  auto it = names_.find(text);
  if (it == names_.end()) return nullptr;
  // splice relinks the node without invalidating iterators, so the stored `at` stays correct after
  // the text moves to the recent end.
  order_.splice(order_.end(), order_, it->second.at);
  return &it->second.name;
}

// Changes only the local record; the returned name is all the caller has left for the DEALLOCATE.
// Empty when nothing is cached.
std::string StatementCache::evict() {
  if (order_.empty()) return {};
  auto it = names_.find(order_.front());
  std::string name = std::move(it->second.name);
  names_.erase(it);
  order_.pop_front();
  return name;
}

// Expects a text that find does not know, since a second add would put it into order_ twice. The
// capacity is not enforced here: the caller checks full() and evicts first. next_ only grows, so a
// name is not reused within a session.
const std::string& StatementCache::add(const std::string& text) {
  order_.push_back(text);
  auto& e = names_[text];
  e.name = "cbt_" + std::to_string(++next_);
  e.at = std::prev(order_.end());
  return e.name;
}

void StatementCache::forget(const std::string& text) {
  auto it = names_.find(text);
  if (it == names_.end()) return;
  order_.erase(it->second.at);
  names_.erase(it);
}

void Pool::Lease::give_back() noexcept {
  // pool_ is let go only after release returns, so the pool outlives the call even when this lease
  // was its last owner. A second call finds slot_ empty and does nothing.
  if (slot_ && pool_) pool_->release(std::move(slot_), discard_);
  slot_.reset();
  pool_.reset();
  conn_ = nullptr;
  discard_ = false;
}

// ---------------------------------------------------------------- pool

Pool::Pool(PoolOptions opts) : opts_(std::move(opts)) {
  // Applied in the documented order; the idle limit never exceeds a positive open limit.
  if (opts_.max_open > 0 && opts_.max_open < opts_.max_idle) opts_.max_idle = opts_.max_open;
}

// The constructor is private, which rules out make_shared; shared ownership is required because
// acquire calls shared_from_this.
std::shared_ptr<Pool> Pool::open(PoolOptions opts) { return std::shared_ptr<Pool>(new Pool(std::move(opts))); }

// Defined here, where Slot is complete, as destroying the idle queue requires. Each lease shares
// ownership of the pool, so this runs only once none is outstanding.
Pool::~Pool() = default;

bool Pool::expired_locked(const Lease::Slot& s, Clock::time_point now) const {
  if (opts_.max_lifetime.count() > 0 && now - s.created >= opts_.max_lifetime) return true;
  if (opts_.max_idle_time.count() > 0 && now - s.idle_since >= opts_.max_idle_time) return true;
  return false;
}

Pool::Lease Pool::acquire(const Context& ctx) {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  std::vector<std::unique_ptr<Lease::Slot>> to_close;  // closed outside the lock
  // Declared after to_close, so that when an exception leaves the function the lock is released
  // before those connections are closed.
  std::unique_lock lk(mu_);
  for (;;) {
    auto now = Clock::now();
    trim_surplus_locked(now, to_close);
    while (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      // PQstatus reads the state libpq already holds and asks the server nothing, so it is cheap
      // enough to call under the lock.
      if (expired_locked(*s, now) || PQstatus(s->conn.get()) != CONNECTION_OK) {
        --open_;
        to_close.push_back(std::move(s));
        cv_.notify_one();
        continue;
      }
      lk.unlock();
      to_close.clear();
      return Lease(shared_from_this(), std::move(s));
    }
    if (opts_.max_open <= 0 || open_ < opts_.max_open) {
      // The place is reserved before unlocking; otherwise several threads could pass the limit
      // check while the first is still connecting. A failed connect gives back open_ alone, not
      // the two statistics.
      ++open_;
      ++opened_total_;
      if (open_ > max_open_seen_) max_open_seen_ = open_;
      lk.unlock();
      to_close.clear();
      auto slot = std::make_unique<Lease::Slot>();
      std::string conninfo = opts_.conninfo;
      if (auto left = ctx.remaining()) {
        // Connecting counts against the deadline too (libpq's smallest useful timeout is 2 s).
        auto secs = std::max<std::int64_t>(2, (left->count() + 999) / 1000);
        conninfo += " connect_timeout='" + std::to_string(secs) + "'";
      }
      slot->conn.reset(PQconnectdb(conninfo.c_str()));
      if (!slot->conn || PQstatus(slot->conn.get()) != CONNECTION_OK) {
        // The text belongs to the connection, so it is copied before the slot is reset.
        std::string msg = slot->conn ? pq_message(PQerrorMessage(slot->conn.get())) : "out of memory";
        slot.reset();
        std::lock_guard g(mu_);
        --open_;
        cv_.notify_one();
        throw domain::Failure(msg);
      }
      slot->created = slot->idle_since = Clock::now();
      return Lease(shared_from_this(), std::move(slot));
    }
    const auto& deadline = ctx.deadline();
    if (deadline) {
      // A wakeup promises nothing, as another thread may have taken the connection first; the loop
      // therefore looks again from the start.
      if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout) throw domain::DeadlineExceeded();
    } else {
      cv_.wait(lk);
    }
  }
}

// Call with mu_ held. release appends with a fresh idle_since, so the queue is ordered by age and
// the scan can stop at the first recent one. With max_idle 2 and three idle, the front goes after
// 6 s unused but stays after 4 s.
void Pool::trim_surplus_locked(Clock::time_point now, std::vector<std::unique_ptr<Lease::Slot>>& out) {
  // The oldest idle connections lie at the front (acquire takes from the back).
  while (static_cast<std::int64_t>(idle_.size()) > opts_.max_idle && now - idle_.front()->idle_since >= kSurplusLinger) {
    out.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

void Pool::release(std::unique_ptr<Lease::Slot> slot, bool discard) noexcept {
  std::vector<std::unique_ptr<Lease::Slot>> closing;
  {
    std::lock_guard g(mu_);
    auto now = Clock::now();
    // Beyond the idle limit a connection is still kept for a moment: under a load that swings
    // around the limit, closing it would mean opening another (TCP and authentication) for the
    // very next request. Surplus idle connections go once they have lingered unused.
    bool keep = !discard && reusable(slot->conn.get()) && opts_.max_idle > 0 &&
                !(opts_.max_lifetime.count() > 0 && now - slot->created >= opts_.max_lifetime);
    if (keep) {
      slot->idle_since = now;
      idle_.push_back(std::move(slot));
    } else {
      --open_;
      closing.push_back(std::move(slot));
    }
    trim_surplus_locked(now, closing);
    // Wakes a waiter in both cases: it can take the pooled connection or open one in the freed
    // place.
    cv_.notify_one();
  }
  try {
    closing.clear();
  } catch (...) {
  }
}

void Pool::ping(const Context& ctx) {
  auto lease = acquire(ctx);
  PGresult* r = PQexec(lease.conn(), "SELECT 1");
  bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  if (!ok) {
    // Only sets a flag; the connection stays open until the lease is destroyed, so its error
    // message can still be read below.
    lease.discard();
    throw domain::Failure(pq_message(PQerrorMessage(lease.conn())));
  }
}

Pool::Stats Pool::stats() const {
  std::lock_guard g(mu_);
  return Stats{open_, static_cast<std::int64_t>(idle_.size()), max_open_seen_, opened_total_};
}

std::shared_ptr<Pool> GetDatabaseConnection(const config::DatabaseConf& db) {
  PoolOptions o;
  o.conninfo = connection_string(db);
  // Negative settings become 0 here and below, which the pool takes as no limit, or for max_idle
  // as keeping none.
  o.max_lifetime = std::chrono::minutes(db.ConnMaxLifetime > 0 ? db.ConnMaxLifetime : 0);
  o.max_idle_time = std::chrono::minutes(db.ConnMaxIdleTime > 0 ? db.ConnMaxIdleTime : 0);
  o.max_idle = db.ConnMaxIdleSize > 0 ? db.ConnMaxIdleSize : 0;
  o.max_open = db.ConnMaxOpenSize > 0 ? db.ConnMaxOpenSize : 0;
  auto pool = Pool::open(std::move(o));
  try {
    // Pool::open does not connect, so this is where wrong settings or an unreachable server first
    // show.
    pool->ping(Context::background());
  } catch (const std::exception& e) {
    hai::Plain(std::string("failed open connection to db:  ") + e.what());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::exit(1);
  }
  return pool;
}

}  // namespace cbt::component
