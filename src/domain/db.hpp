#pragma once
// Transactions as services see them: `DbRepository::Begin` opens one, repository methods whose
// names end in "Tx" run their statements on it, and the handle itself is the release step.
//
//   domain::Tx tx = repo.DbRepository->Begin(ctx);      // throws; nothing to release then
//   repo.SoalRepository->StoreTx(ctx, tx, soal);        // any throw: rolled back on the way out
//   tx.Commit();                                        // throws when the commit fails
//   // leaving the scope: rollback unless committed, then INFO "TRX RELEASED"
//
// The driver stays hidden behind TxImpl; the database layer (component/db.hpp) reaches its own
// implementation through Tx::impl().
#include <functional>
#include <memory>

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
  // INFO "TRX RELEASED" with the operation's context.
  ~Tx();

  void Commit();
  bool committed() const noexcept;
  // The context the transaction was opened with; its deadline bounds every statement and the commit.
  const Context& context() const noexcept { return ctx_; }
  TxImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<TxImpl> impl_;
  Context ctx_;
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
  // The retrying form: runs body(tx) in a transaction of its own and commits it. A run that
  // PostgreSQL ends in a deadlock or a serialization failure is rolled back whole and the body runs
  // again in a new transaction, a few times at most and never past the deadline. Only for bodies of
  // database work alone (no file written, no hub message, no outside call, nothing kept outside
  // the transaction across runs); one that catches the database's errors lets conflicts through.
  virtual void Transact(const Context& ctx, const std::function<void(Tx&)>& body) = 0;
};

}  // namespace cbt::domain
