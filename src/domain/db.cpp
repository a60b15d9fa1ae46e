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

}  // namespace cbt::domain
