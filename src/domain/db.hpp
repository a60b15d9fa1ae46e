#pragma once
// Transactions as services see them: `DbRepository::Begin` opens one, repository methods whose
// names end in "Tx" run their statements on it, and the handle itself is the release step.
//
//   domain::Tx tx = repo.DbRepository->Begin(ctx);      // throws; nothing to release then
//   repo.SoalRepository->StoreTx(ctx, tx, soal);        // any throw: rolled back on the way out
//   tx.Commit();                                        // throws when the commit fails
//   // leaving the scope: rollback unless committed, then INFO "TRX RELEASED"
//
// What must follow a change only once it is stored (ending the sessions it ended) is registered
// on the transaction with after_commit: it runs right after a successful commit, never after a
// rollback, and a try that PostgreSQL ended in a conflict and that runs again in a new transaction
// takes its registrations down with it.
//
// The driver stays hidden behind TxImpl; the database layer (component/db.hpp) reaches its own
// implementation through Tx::impl().
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/context.hpp"

namespace cbt::domain {

class TxImpl {
 public:
  virtual ~TxImpl() = default;
  // Throws (domain::Failure, domain::DeadlineExceeded) when the commit fails.
  virtual void commit() = 0;
  // Never throws; does nothing once committed or already rolled back.
  virtual void rollback() noexcept = 0;
  virtual bool committed() const noexcept = 0;
  // A one-statement transaction: no transaction was opened on the server, so its end is not
  // logged as a release.
  virtual bool single_statement() const noexcept { return false; }
};

// Move-only handle of one open transaction; used by one operation on one thread, never shared.
class Tx {
 public:
  Tx(std::unique_ptr<TxImpl> impl, Context ctx);
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // The release step: rolls back (ignoring the result; nothing happens after a commit) and logs
  // INFO "TRX RELEASED" with the operation's context (not for a one-statement transaction).
  ~Tx();

  // Commits, then runs the after-commit actions in the order they were registered. An action that
  // throws is logged and the next one runs: the change is stored, and the caller's answer says so.
  void Commit();
  bool committed() const noexcept;
  // Runs `action` once this transaction has committed; dropped with it when it rolls back. A
  // one-statement transaction (DbRepository::BeginSingle) whose statement has committed runs what
  // is registered at Commit, or when the handle goes if Commit is never called.
  void after_commit(std::function<void()> action);
  // The context the transaction was opened with; its deadline bounds every statement and the commit.
  const Context& context() const noexcept { return ctx_; }
  TxImpl& impl() const { return *impl_; }

 private:
  void run_after_commit() noexcept;

  std::unique_ptr<TxImpl> impl_;
  Context ctx_;
  std::vector<std::function<void()>> after_commit_;
};

// A context whose statements run inside `tx`: repository methods that take only a context (the
// reads, DeleteAll) then run in the transaction instead of on the pool. Used where several such
// calls must see one snapshot or land together; the returned context must not outlive `tx`.
Context WithinTx(const Context& ctx, Tx& tx);
// The transaction a context was bound to by WithinTx; nullptr when none.
TxImpl* BoundTx(const Context& ctx);

class DbRepository {
 public:
  virtual ~DbRepository() = default;
  // Starts a read-write transaction with the database's default isolation, bound to ctx. Throws the
  // pool's error (domain::Failure / domain::DeadlineExceeded) and logs nothing on failure.
  virtual Tx Begin(const Context& ctx) = 0;
  // A READ ONLY, REPEATABLE READ transaction: every read in it sees the same snapshot.
  virtual Tx BeginSnapshot(const Context& ctx) = 0;
  // A transaction of exactly one statement, which commits on its own: no BEGIN and no COMMIT go
  // out, so a single write costs its one round trip, and what the write registers with
  // after_commit still runs only once it is stored. A second statement on it is refused.
  virtual Tx BeginSingle(const Context& ctx) = 0;
  // The retrying form: runs body(tx) in a transaction of its own and commits it. A run that
  // PostgreSQL ends in a deadlock or a serialization failure is rolled back whole and the body runs
  // again in a new transaction, a few times at most and never past the deadline. Only for bodies of
  // database work alone (no file written, no hub message, no outside call, nothing kept outside
  // the transaction across runs); one that catches the database's errors lets conflicts through.
  virtual void Transact(const Context& ctx, const std::function<void(Tx&)>& body) = 0;
};

// body(tx) on a one-statement transaction, committed (and its after-commit actions run) when the
// body returns; answers what the body answers.
template <class F>
auto InSingle(DbRepository& db, const Context& ctx, F&& body) -> std::invoke_result_t<F&, Tx&> {
  Tx tx = db.BeginSingle(ctx);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Tx&>>) {
    body(tx);
    tx.Commit();
  } else {
    auto out = body(tx);
    tx.Commit();
    return out;
  }
}

}  // namespace cbt::domain
