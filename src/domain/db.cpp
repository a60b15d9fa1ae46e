#include "domain/db.hpp"

#include "domain/errors.hpp"
#include "util/hai/hai.hpp"

namespace cbt::domain {

Tx::Tx(std::unique_ptr<TxImpl> impl, Context ctx) : impl_(std::move(impl)), ctx_(std::move(ctx)) {}

Tx::Tx(Tx&& other) noexcept : impl_(std::move(other.impl_)), ctx_(std::move(other.ctx_)) {}

Tx::~Tx() {
  if (!impl_) return;  // moved from
  impl_->rollback();
  impl_.reset();  // the connection goes back before the line is written
  hai::Info(ctx_, "TRX RELEASED");
}

void Tx::Commit() {
  if (!impl_) throw Failure("transaction handle has been moved");
  impl_->commit();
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
