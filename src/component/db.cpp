#include "component/db.hpp"

#include <pqxx/connection>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/prepared_statement>
#include <pqxx/transaction>

namespace cbt::component {

namespace {

std::string trimmed(const char* what) {
  std::string msg = what;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// The statement_timeout that makes the server cancel a statement at the context's deadline
// (0 = none). Refuses the statement when the deadline has already passed.
std::int64_t timeout_for(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return 0;
  if (left->count() <= 0) throw domain::DeadlineExceeded();
  return left->count();
}

// The value sent for a deadline this far off: whole seconds (rounded down) once it lies a few
// seconds away, so that request after request with the same route deadline finds the session's
// value already right and sends nothing.
std::int64_t settled(std::int64_t ms) { return ms >= 3000 ? ms / 1000 * 1000 : ms; }

// Rethrows the exception in flight as one of ours: SQLSTATE 57014 (cancelled by statement_timeout)
// is the deadline error; a broken or doubtful connection is marked for closing.
[[noreturn]] void rethrow_mapped(Pool::Lease& lease) {
  try {
    throw;
  } catch (const domain::Failure&) {
    throw;
  } catch (const pqxx::broken_connection& e) {
    lease.discard();
    throw DbError(trimmed(e.what()), "08006");
  } catch (const pqxx::in_doubt_error& e) {
    lease.discard();
    throw DbError(trimmed(e.what()), "08007");
  } catch (const pqxx::sql_error& e) {
    if (e.sqlstate() == "57014") throw domain::DeadlineExceeded();
    throw DbError(trimmed(e.what()), e.sqlstate());
  } catch (const std::exception& e) {
    lease.discard();
    throw DbError(trimmed(e.what()), "");
  }
}

// Runs the statement with its values bound.
pqxx::result run(pqxx::transaction_base& w, Pool::Lease& lease, const Stmt& s) {
  std::vector<const char*> ptrs;
  ptrs.reserve(s.params.size());
  for (const auto& p : s.params) {
    // The text protocol ends a value at its first NUL and PostgreSQL text cannot hold one: such a
    // value is refused here rather than stored cut (the edge refuses them first).
    if (p && p->find('\0') != std::string::npos)
      throw DbError("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
    ptrs.push_back(p ? p->c_str() : nullptr);
  }
  try {
    return w.exec_params(s.sql, pqxx::prepare::make_dynamic_params(ptrs));
  } catch (...) {
    rethrow_mapped(lease);
  }
}

void set_timeout(pqxx::transaction_base& w, Pool::Lease& lease, std::int64_t ms, bool local) {
  try {
    w.exec(std::string(local ? "SET LOCAL" : "SET") + " statement_timeout = " + std::to_string(ms));
  } catch (...) {
    rethrow_mapped(lease);
  }
}

}  // namespace

// ---------------------------------------------------------------- transaction

class PgTx : public domain::TxImpl {
 public:
  PgTx(Pool::Lease lease, const Context& ctx, bool snapshot = false) : lease_(std::move(lease)), ctx_(ctx) {
    try {
      work_ = std::make_unique<pqxx::work>(lease_.conn());
    } catch (...) {
      lease_.discard();
      rethrow_mapped(lease_);
    }
    // Must come before the first query of the transaction.
    if (snapshot) {
      try {
        work_->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
      } catch (...) {
        rethrow_mapped(lease_);
      }
    }
  }
  ~PgTx() override { rollback(); }

  pqxx::result query(const Stmt& s) {
    if (!work_) throw domain::Failure("transaction has already been committed or rolled back");
    auto ms = timeout_for(ctx_);  // refuses a statement past the deadline
    // Once per transaction: SET LOCAL ends with it, the session's own value stays as it was.
    if (!timeout_set_) {
      ms = settled(ms);
      if (ms != lease_.session_timeout_ms()) set_timeout(*work_, lease_, ms, true);
      timeout_set_ = true;
    }
    return run(*work_, lease_, s);
  }

  void commit() override {
    if (!work_) throw domain::Failure("transaction has already been committed or rolled back");
    if (ctx_.expired()) throw domain::DeadlineExceeded();
    try {
      work_->commit();
    } catch (...) {
      rethrow_mapped(lease_);
    }
    committed_ = true;
    work_.reset();
    lease_ = Pool::Lease();
  }

  void rollback() noexcept override {
    if (work_) {
      try {
        work_->abort();
      } catch (...) {
        lease_.discard();  // its state is unknown: never hand it to the next caller
      }
      try {
        work_.reset();
      } catch (...) {
        lease_.discard();
      }
    }
    lease_ = Pool::Lease();
  }

  bool committed() const noexcept override { return committed_; }

 private:
  Pool::Lease lease_;
  Context ctx_;
  std::unique_ptr<pqxx::work> work_;
  bool committed_ = false;
  bool timeout_set_ = false;
};

domain::Tx Db::begin(const Context& ctx) const {
  if (ctx.expired()) throw domain::DeadlineExceeded();
  auto lease = pool_->acquire(ctx);
  return domain::Tx(std::make_unique<PgTx>(std::move(lease), ctx), ctx);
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

pqxx::result Runner::query(const Stmt& s) const {
  ++t_statements;
  if (tx_) return tx_->query(s);
  const Context& ctx = *ctx_;
  timeout_for(ctx);  // refuse before waiting for a connection
  auto lease = pool_->acquire(ctx);
  auto ms = settled(timeout_for(ctx));
  pqxx::nontransaction w(lease.conn());
  if (ms != lease.session_timeout_ms()) {
    set_timeout(w, lease, ms, false);
    lease.session_timeout_ms() = ms;
  }
  return run(w, lease, s);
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
  // Several statements must land together: one transaction of our own.
  const Context& ctx = *ctx_;
  timeout_for(ctx);
  PgTx tx(pool_->acquire(ctx), ctx);
  for (const auto& s : stmts) {
    ++t_statements;
    n += static_cast<std::int64_t>(tx.query(s).affected_rows());
  }
  tx.commit();
  return n;
}

}  // namespace cbt::component
