#include "repository/access_token_repository.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "repository/sessions.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::AccessToken;

constexpr const char* kTable = "personal_access_tokens";

// The deletes below are the only statements that remove tokens from personal_access_tokens, and
// each registers on its transaction the ending of what it removed (sessions::EndAfterCommit): the
// cache entries, the sockets and the chat streams go once the change has committed, whichever
// change it is (a sign-out, a delete, a new password or role, a restore).
class accessTokenRepository final : public domain::AccessTokenRepository {
 public:
  accessTokenRepository(Db db, std::shared_ptr<domain::CacheRepository> cache)
      : db_(std::move(db)), cache_(std::move(cache)) {}

  std::string DeleteByTokenTx(const Context&, domain::Tx& tx, const std::string& hash) override {
    const auto stmt = Delete(kTable).where("token = ?", hash).suffix("RETURNING tokenable_id");
    std::string owner = db_.on(tx).scalar<std::string>(stmt).value_or("");
    if (owner.empty()) return owner;
    // A sign-out: the sockets opened with this token close, the account's other sessions stay.
    sessions::Ending e = ending(owner, {hash});
    e.token_hash = hash;
    sessions::EndAfterCommit(tx, cache_, std::move(e));
    return owner;
  }

  std::vector<std::string> DeleteByUserIdTx(const Context&, domain::Tx& tx, const std::string& userId) override {
    const auto rows = db_.on(tx).query(Delete(kTable).where("tokenable_id = ?", userId).suffix("RETURNING token"));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(field_as<std::string>(row[0]));
    sessions::EndAfterCommit(tx, cache_, ending(userId, out));
    return out;
  }

  std::vector<AccessToken> DeleteByUserIdsTx(const Context&, domain::Tx& tx,
                                             const std::vector<std::string>& userIds) override {
    if (userIds.empty()) return {};
    auto gone = db_.on(tx).list<AccessToken>(
        Delete(kTable).where_in("tokenable_id", userIds).suffix("RETURNING tokenable_id, token"));
    std::unordered_map<std::string, std::vector<std::string>> byUser;
    for (const auto& id : userIds) byUser[id];
    for (const auto& t : gone) byUser[t.TokenableId].push_back(t.Token);
    for (auto& [id, hashes] : byUser) sessions::EndAfterCommit(tx, cache_, ending(id, hashes));
    return gone;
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
  // Every session of the account whose tokens `hashes` were.
  static sessions::Ending ending(const std::string& userId, const std::vector<std::string>& hashes) {
    sessions::Ending e;
    e.kind = sessions::Kind::User;
    e.id = userId;
    for (const auto& h : hashes) e.cache_keys.push_back(std::string(domain::kUserCachePrefix) + h);
    return e;
  }

  Db db_;
  std::shared_ptr<domain::CacheRepository> cache_;
};

}  // namespace

std::shared_ptr<domain::AccessTokenRepository> NewAccessTokenRepository(
    component::Db db, std::shared_ptr<domain::CacheRepository> cache) {
  return std::make_shared<accessTokenRepository>(std::move(db), std::move(cache));
}

}  // namespace cbt::repository
