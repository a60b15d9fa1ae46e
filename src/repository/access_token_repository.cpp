#include "repository/access_token_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::AccessToken;

constexpr const char* kTable = "personal_access_tokens";

class accessTokenRepository final : public domain::AccessTokenRepository {
 public:
  explicit accessTokenRepository(Db db) : db_(std::move(db)) {}

  std::string DeleteByToken(const Context& ctx, const std::string& hash) override {
    return db_.on(ctx)
        .scalar<std::string>(Delete(kTable).where("token = ?", hash).suffix("RETURNING tokenable_id"))
        .value_or("");
  }

  std::vector<std::string> DeleteByUserId(const Context& ctx, const std::string& userId) override {
    const auto rows = db_.on(ctx).query(Delete(kTable).where("tokenable_id = ?", userId).suffix("RETURNING token"));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(field_as<std::string>(row[0]));
    return out;
  }

  std::vector<AccessToken> DeleteByUserIds(const Context& ctx, const std::vector<std::string>& userIds) override {
    if (userIds.empty()) return {};
    return db_.on(ctx).list<AccessToken>(
        Delete(kTable).where_in("tokenable_id", userIds).suffix("RETURNING tokenable_id, token"));
  }

  AccessToken FindByToken(const Context& ctx, const std::string& hash) override {
    AccessToken t;
    db_.on(ctx).first(Select(columns<AccessToken>()).from(kTable).where("token = ?", hash).limit(1), t);
    return t;
  }

  std::vector<AccessToken> FindByUserId(const Context& ctx, const std::string& userId) override {
    return db_.on(ctx).list<AccessToken>(Select(columns<AccessToken>()).from(kTable).where("tokenable_id = ?", userId));
  }

  domain::User SaveIfPassword(const Context& ctx, AccessToken& token, const std::string& passwordHash) override {
    token.Type = domain::kTokenableType;
    token.Name = domain::kAccessTokenName;
    // The share lock waits for a password change, role change or delete of the account in
    // progress and then reads the row again, so the condition is checked against what that change
    // committed; a change that comes later waits for this insert and finds the token.
    Select account(columns<domain::User>());
    account.from("users").where("id = ?", token.TokenableId).where("password = ?", passwordHash).suffix("FOR SHARE");
    domain::User u;
    db_.on(ctx).first(sql("WITH account AS ?, made AS (INSERT INTO personal_access_tokens (tokenable_type, "
                          "tokenable_id, name, token, created_at, updated_at) SELECT ?, account.id, ?, ?, ?, ? FROM "
                          "account RETURNING tokenable_id) SELECT account.* FROM account JOIN made ON "
                          "made.tokenable_id = account.id",
                          account, token.Type, token.Name, token.Token, token.CreatedAt, token.UpdatedAt),
                      u);
    return u;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::AccessTokenRepository> NewAccessTokenRepository(component::Db db) {
  return std::make_shared<accessTokenRepository>(std::move(db));
}

}  // namespace cbt::repository
