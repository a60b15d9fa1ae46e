#include "domain/db.hpp"

#include "domain/errors.hpp"
#include "util/hai/hai.hpp"

namespace cbt::domain {

Tx::Tx(std::unique_ptr<TxImpl> impl, Context ctx) : impl_(std::move(impl)), ctx_(std::move(ctx)) {}

Tx::Tx(Tx&& other) noexcept
    : impl_(std::move(other.impl_)), ctx_(std::move(other.ctx_)), after_commit_(std::move(other.after_commit_)) {}

Tx::~Tx() {
  if (!impl_) return;  // moved from
  impl_->rollback();
  // A one-statement transaction whose statement committed: what it registered is owed all the same.
  if (impl_->committed()) run_after_commit();
  after_commit_.clear();
  const bool opened = !impl_->single_statement();
  impl_.reset();  // the connection goes back before the line is written
  if (opened) hai::Info(ctx_, "TRX RELEASED");
}

void Tx::Commit() {
  if (!impl_) throw Failure("transaction handle has been moved");
  impl_->commit();
  run_after_commit();
}

void Tx::after_commit(std::function<void()> action) {
  if (!impl_) throw Failure("transaction handle has been moved");
  after_commit_.push_back(std::move(action));
}

void Tx::run_after_commit() noexcept {
  // Taken out first: an action that registers another (or throws) never sees the list half-run.
  auto actions = std::move(after_commit_);
  after_commit_.clear();
  for (auto& action : actions) {
    try {
      action();
    } catch (const std::exception& e) {
      hai::Error(ctx_, "[TRX AFTER COMMIT]", e.what());
    } catch (...) {
      hai::Error(ctx_, "[TRX AFTER COMMIT]", "unknown failure");
    }
  }
}

bool Tx::committed() const noexcept { return impl_ && impl_->committed(); }

namespace {
constexpr const char* kBoundTxKey = "x-db-tx";
}

Context WithinTx(const Context& ctx, Tx& tx) {
  Context c = ctx;
  c.set_value(kBoundTxKey, &tx.impl());
  return c;
}

TxImpl* BoundTx(const Context& ctx) {
  auto* p = ctx.value_as<TxImpl*>(kBoundTxKey);
  return p ? *p : nullptr;
}

}  // namespace cbt::domain
