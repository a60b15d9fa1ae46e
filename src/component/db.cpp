#include "component/db.hpp"

#include <libpq-fe.h>

#include "util/hai/hai.hpp"
#include "util/json.hpp"

namespace cbt::component {

namespace {

// The statement_timeout that makes the server cancel a statement at the context's deadline
// (0 = none). Refuses the statement when the deadline has already passed.
std::int64_t timeout_for(const Context& ctx) {
  // One reading of the clock: less than a millisecond left is passed, as Context::expired() says,
  // and a zero that meant "passed" can never go out as "no timeout".
  auto left = ctx.remaining();
  if (!left) return 0;
  if (left->count() <= 0) throw domain::DeadlineExceeded();
  return left->count();
}

// The value sent for a deadline this far off: whole seconds (rounded down) once it lies a few
// seconds away, so that request after request with the same route deadline finds the session's
// value already right and sends nothing.
std::int64_t settled(std::int64_t ms) { return ms >= 3000 ? ms / 1000 * 1000 : ms; }

// How far the time left may fall below the statement_timeout in force before a transaction's next
// statement sends the smaller one: a statement after a lock wait (or a long one) then gets what is
// left rather than the whole budget again, while the statements of a quick transaction, which
// follow each other within this step, send nothing.
constexpr std::int64_t kTimeoutStepMs = 200;

// Checks what libpq answered and throws one of ours: SQLSTATE 57014 (cancelled by
// statement_timeout) is the deadline error; a lost or broken connection is marked for closing.
// `in_doubt`: the statement was a COMMIT, whose outcome a lost connection leaves unknown.
Result checked(PGresult* raw, Pool::Lease& lease, bool in_doubt = false) {
  Result r(raw);  // freed on every path
  PGconn* c = lease.conn();
  if (raw) {
    auto st = PQresultStatus(raw);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return r;
  }
  if (!raw || PQstatus(c) != CONNECTION_OK) {
    lease.discard();
    std::string msg = raw ? pq_message(PQresultErrorMessage(raw)) : "";
    if (msg.empty()) msg = pq_message(PQerrorMessage(c));
    if (msg.empty()) msg = "connection to the database lost";
    throw DbError(msg, in_doubt ? "08007" : "08006");
  }
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  std::string sqlstate = state ? state : "";
  if (sqlstate == "57014") throw domain::DeadlineExceeded();
  std::string msg = pq_message(PQresultErrorMessage(raw));
  // The database's text names process ids, relations and rows: it goes to the log, never into an
  // answer.
  if (sqlstate == "40P01" || sqlstate == "40001") throw DbError(std::string(domain::kConflictText), sqlstate, msg);
  if (PQresultStatus(raw) != PGRES_FATAL_ERROR) lease.discard();  // COPY and the like: state unknown
  throw DbError(msg, sqlstate);
}

// A statement of our own, without values.
Result run_plain(Pool::Lease& lease, const char* text, bool in_doubt = false) {
  return checked(PQexec(lease.conn(), text), lease, in_doubt);
}

// Runs the statement with its values bound (text format, each with its length), prepared on the
// session unless its text is very long.
Result run(Pool::Lease& lease, const Stmt& s) {
  const std::size_t n = s.params.size();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = s.params[i];
    // PostgreSQL text cannot hold U+0000 nor bytes that are not UTF-8: such a value is refused
    // here rather than stored cut or sent for the server to refuse (the edge refuses them first).
    if (p && p->find('\0') != std::string::npos)
      throw DbError("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
    if (p && !json::valid_utf8(*p)) throw DbError("a value is not valid UTF-8", "22021");
    values[i] = p ? p->c_str() : nullptr;
    lengths[i] = p ? static_cast<int>(p->size()) : 0;
  }
  PGconn* c = lease.conn();
  const int count = static_cast<int>(n);
  // Prepared once per session: later runs skip the server's parse and plan.
  StatementCache& cache = lease.statements();
  const bool unnamed = s.once || s.sql.size() > StatementCache::kLongestText;
  const std::string* name = unnamed ? nullptr : cache.find(s.sql);
  // Unnamed: a statement sent once, a very long text, or a new one in a transaction a failed
  // statement aborted, where every statement fails, DEALLOCATE too (it would leave the evicted one
  // on the server while the cache forgot it).
  if (unnamed || (!name && PQtransactionStatus(c) == PQTRANS_INERROR))
    return checked(PQexecParams(c, s.sql.c_str(), count, nullptr, values.data(), lengths.data(), nullptr, 0), lease);
  if (!name) {
    if (cache.full()) {
      // Prepared statements outlive transactions, and DEALLOCATE runs inside an open one too.
      std::string old = cache.evict();
      run_plain(lease, ("DEALLOCATE " + old).c_str());
    }
    name = &cache.add(s.sql);
    try {
      checked(PQprepare(c, name->c_str(), s.sql.c_str(), count, nullptr), lease);
    } catch (...) {
      cache.forget(s.sql);
      throw;
    }
  }
  const bool in_tx = PQtransactionStatus(c) != PQTRANS_IDLE;
  try {
    return checked(PQexecPrepared(c, name->c_str(), count, values.data(), lengths.data(), nullptr, 0), lease);
  } catch (const DbError& e) {
    // A table changed under the plan ("cached plan must not change result type"): prepared anew,
    // and run again at once unless a transaction it aborted is open.
    if (e.sqlstate() != "0A000") throw;
    cache.forget(s.sql);
    if (in_tx) throw;
  }
  return run(lease, s);
}

void set_timeout(Pool::Lease& lease, std::int64_t ms, bool local) {
  std::string text = std::string(local ? "SET LOCAL" : "SET") + " statement_timeout = " + std::to_string(ms);
  run_plain(lease, text.c_str());
}

}  // namespace

// ---------------------------------------------------------------- statements on the pool

namespace {

// A statement on the pool is a transaction of its own: one that PostgreSQL ended in a conflict
// left nothing behind and is sent again.
Result run_on_pool(Pool& pool, const Context& ctx, const Stmt& s) {
  for (int attempt = 1;; ++attempt) {
    timeout_for(ctx);  // refuse before waiting for a connection
    auto lease = pool.acquire(ctx);
    auto ms = settled(timeout_for(ctx));
    if (ms != lease.session_timeout_ms()) {
      set_timeout(lease, ms, false);
      lease.session_timeout_ms() = ms;
    }
    try {
      return run(lease, s);
    } catch (const DbError& e) {
      if (!e.conflict() || !retry_conflict(ctx, e, attempt)) throw;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- transaction

class PgTx : public domain::TxImpl {
 public:
  PgTx(Pool::Lease lease, const Context& ctx, bool snapshot = false) : lease_(std::move(lease)), ctx_(ctx) {
    run_plain(lease_, snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY" : "BEGIN");
    open_ = true;
  }
  // One statement that commits on its own, on a connection it takes only for that statement.
  PgTx(std::shared_ptr<Pool> pool, const Context& ctx) : ctx_(ctx), pool_(std::move(pool)) { open_ = true; }
  ~PgTx() override { rollback(); }

  Result query(const Stmt& s) {
    if (!open_) throw domain::Failure("transaction has already been committed or rolled back");
    if (pool_) {
      if (ran_) throw domain::Failure("a one-statement transaction runs a single statement");
      ran_ = true;
      Result r = run_on_pool(*pool_, ctx_, s);
      committed_ = true;  // answered: its implicit transaction has committed
      return r;
    }
    auto ms = timeout_for(ctx_);  // refuses a statement past the deadline
    // SET LOCAL ends with the transaction, the session's own value stays as it was. The first
    // statement finds the session's value in force; a later one sends the time left once it has
    // fallen a step below the value in force (statement_timeout counts from each statement's
    // start, so a value sent earlier would give this statement more than is left).
    if (!timeout_set_) {
      ms = settled(ms);
      if (ms != lease_.session_timeout_ms()) set_timeout(lease_, ms, true);
      in_force_ms_ = ms;
      timeout_set_ = true;
    } else if (ms > 0 && (in_force_ms_ <= 0 || in_force_ms_ - ms > kTimeoutStepMs)) {
      ms = settled(ms);
      set_timeout(lease_, ms, true);
      in_force_ms_ = ms;
    }
    return run(lease_, s);
  }

  void commit() override {
    if (!open_) throw domain::Failure("transaction has already been committed or rolled back");
    if (pool_) {
      // Nothing to send: the statement committed when it was answered, or stored nothing.
      open_ = false;
      if (ran_ && !committed_) throw DbError("the transaction was rolled back: a statement in it failed", "25P02");
      committed_ = true;
      return;
    }
    if (ctx_.expired()) throw domain::DeadlineExceeded();
    open_ = false;
    Result r;
    try {
      r = run_plain(lease_, "COMMIT", true);
    } catch (...) {
      lease_ = Pool::Lease();
      throw;
    }
    // The server answers COMMIT of a transaction a failed statement aborted with ROLLBACK, not
    // an error: that is no commit, whoever caught the statement's error.
    lease_ = Pool::Lease();
    if (r.command_status() == "ROLLBACK")
      throw DbError("the transaction was rolled back: a statement in it failed", "25P02");
    committed_ = true;
  }

  void rollback() noexcept override {
    if (open_) {
      open_ = false;
      if (!pool_) {
        try {
          run_plain(lease_, "ROLLBACK");
        } catch (...) {
          lease_.discard();  // its state is unknown: never hand it to the next caller
        }
      }
    }
    lease_ = Pool::Lease();
  }

  bool committed() const noexcept override { return committed_; }
  bool single_statement() const noexcept override { return pool_ != nullptr; }

 private:
  Pool::Lease lease_;
  Context ctx_;
  std::shared_ptr<Pool> pool_;  // set for a one-statement transaction
  bool ran_ = false;            // its statement was sent
  bool open_ = false;
  bool committed_ = false;
  bool timeout_set_ = false;
  std::int64_t in_force_ms_ = 0;  // the statement_timeout this transaction's statements run under
};

domain::Tx Db::begin(const Context& ctx) const {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  auto lease = pool_->acquire(ctx);
  return domain::Tx(std::make_unique<PgTx>(std::move(lease), ctx), ctx);
}

domain::Tx Db::begin_single(const Context& ctx) const {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  return domain::Tx(std::make_unique<PgTx>(pool_, ctx), ctx);
}

domain::Tx Db::begin_snapshot(const Context& ctx) const {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  auto lease = pool_->acquire(ctx);
  return domain::Tx(std::make_unique<PgTx>(std::move(lease), ctx, true), ctx);
}

Runner Db::on(const Context& ctx) const {
  if (auto* bound = domain::BoundTx(ctx)) {
    auto* impl = dynamic_cast<PgTx*>(bound);
    if (!impl) throw domain::Failure("transaction does not belong to this database");
    return Runner(pool_, std::nullopt, impl);
  }
  return Runner(pool_, ctx, nullptr);
}

Runner Db::on(domain::Tx& tx) const {
  auto* impl = dynamic_cast<PgTx*>(&tx.impl());
  if (!impl) throw domain::Failure("transaction does not belong to this database");
  return Runner(pool_, std::nullopt, impl);
}

// ---------------------------------------------------------------- runner

namespace {
thread_local std::uint64_t t_statements = 0;
}  // namespace

std::uint64_t statements_sent_by_this_thread() noexcept { return t_statements; }

bool retry_conflict(const Context& ctx, const DbError& e, int attempt) {
  const bool again = attempt < kConflictAttempts && !ctx.expired();
  hai::Warn(ctx, "[DB CONFLICT] " + e.sqlstate() + " on attempt " + std::to_string(attempt) + " of " +
                     std::to_string(kConflictAttempts) + (again ? ", running it again: " : ", giving up: ") +
                     e.detail());
  return again;
}

Result Runner::query(const Stmt& s) const {
  ++t_statements;
  if (tx_) return tx_->query(s);
  return run_on_pool(*pool_, *ctx_, s);
}

std::int64_t Runner::exec(const Stmt& s) const { return static_cast<std::int64_t>(query(s).affected_rows()); }

std::int64_t Runner::insert_all(const Insert& ins) const {
  if (ins.row_count() == 0) return 0;
  auto stmts = ins.chunks();
  std::int64_t n = 0;
  if (tx_ || stmts.size() == 1) {
    for (const auto& s : stmts) n += exec(s);
    return n;
  }
  // Several statements must land together: one transaction of our own, database work alone, run
  // again when PostgreSQL ends it in a conflict.
  const Context& ctx = *ctx_;
  for (int attempt = 1;; ++attempt) {
    try {
      timeout_for(ctx);
      PgTx tx(pool_->acquire(ctx), ctx);
      n = 0;
      for (const auto& s : stmts) {
        ++t_statements;
        n += static_cast<std::int64_t>(tx.query(s).affected_rows());
      }
      tx.commit();
      return n;
    } catch (const DbError& e) {
      if (!e.conflict() || !retry_conflict(ctx, e, attempt)) throw;
    }
  }
}

}  // namespace cbt::component
