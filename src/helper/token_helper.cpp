#include "helper/token_helper.hpp"

#include "domain/errors.hpp"
#include "util/time.hpp"

namespace cbt::helper {
namespace {

class tokenHelper final : public domain::TokenHelper {
 public:
  explicit tokenHelper(const container::Repository& repo) : tokens_(repo.TokenRepository) {}

  domain::Token GetToken(const Context& ctx) override {
    domain::Token t = tokens_->GetToken(ctx);
    // No token at all has the zero expiry, which lies in the past like any passed one.
    const std::int64_t expiry = t.ExpiredAt.valid ? t.ExpiredAt.value.us : Time{}.us;
    if (timeutil::now_us() > expiry) throw domain::Failure(domain::kNoValidToken);
    return t;
  }

 private:
  std::shared_ptr<domain::TokenRepository> tokens_;
};

}  // namespace

std::shared_ptr<domain::TokenHelper> NewTokenHelper(const container::Repository& repo) {
  return std::make_shared<tokenHelper>(repo);
}

}  // namespace cbt::helper
