#include "repository/access_token_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::AccessToken;

constexpr const char* kTable = "personal_access_tokens";

class accessTokenRepository final : public domain::AccessTokenRepository {
 public:
  explicit accessTokenRepository(Db db) : db_(std::move(db)) {}

  void DeleteByToken(const Context& ctx, const std::string& hash) override {
    db_.on(ctx).exec(Delete(kTable).where("token = ?", hash));
  }

  void DeleteByUserId(const Context& ctx, const std::string& userId) override {
    db_.on(ctx).exec(Delete(kTable).where("tokenable_id = ?", userId));
  }

  AccessToken FindByToken(const Context& ctx, const std::string& hash) override {
    AccessToken t;
    db_.on(ctx).first(Select(columns<AccessToken>()).from(kTable).where("token = ?", hash).limit(1), t);
    return t;
  }

  std::vector<AccessToken> FindByUserId(const Context& ctx, const std::string& userId) override {
    return db_.on(ctx).list<AccessToken>(Select(columns<AccessToken>()).from(kTable).where("tokenable_id = ?", userId));
  }

  void Save(const Context& ctx, AccessToken& token) override {
    token.Type = domain::kTokenableType;
    token.Name = domain::kAccessTokenName;
    db_.on(ctx).exec(Insert(kTable).record(token));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::AccessTokenRepository> NewAccessTokenRepository(component::Db db) {
  return std::make_shared<accessTokenRepository>(std::move(db));
}

}  // namespace cbt::repository
