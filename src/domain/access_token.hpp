#pragma once
// Administrator access tokens: "personal_access_tokens" holds only the SHA-256 of each token.
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/user.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

inline constexpr const char* kTokenableType = "User";
inline constexpr const char* kAccessTokenName = "Personal Access Token";
// General-cache key of a signed-in account: this prefix + the token hash.
inline constexpr const char* kUserCachePrefix = "x-user:";

struct AccessToken {
  std::string Type;         // always "User"
  std::string TokenableId;  // users.id
  std::string Name;         // always "Personal Access Token"
  std::string Token;        // lower-case hex SHA-256 of the raw token
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(AccessToken,
  CBT_FIELD(Type, "tokenable_type", ""),
  CBT_FIELD(TokenableId, "tokenable_id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// The Tx calls are the only ones that delete tokens, and each registers on that transaction the
// ending of the sessions it ended (cache entries, sockets, chat streams), run once it commits.
class AccessTokenRepository {
 public:
  virtual ~AccessTokenRepository() = default;
  // The account whose token it was ("" when no row held the hash); that session ends (the sockets
  // opened with this token, the account's chat streams).
  virtual std::string DeleteByTokenTx(const Context& ctx, Tx& tx, const std::string& hash) = 0;
  // The hashes of the rows deleted; every session of the account ends.
  virtual std::vector<std::string> DeleteByUserIdTx(const Context& ctx, Tx& tx, const std::string& userId) = 0;
  // The rows deleted (account and hash) of every account of the list, whose sessions all end.
  virtual std::vector<AccessToken> DeleteByUserIdsTx(const Context& ctx, Tx& tx,
                                                     const std::vector<std::string>& userIds) = 0;
  // Zero record (empty Token) when no row holds the hash.
  virtual AccessToken FindByToken(const Context& ctx, const std::string& hash) = 0;
  virtual std::vector<AccessToken> FindByUserId(const Context& ctx, const std::string& userId) = 0;
  // The sign-in's token write: sets Type and Name on the record, then inserts it only while its
  // account still holds `passwordHash`, the hash the sign-in verified. The account's row is
  // share-locked in the same statement, so a change of it in progress is waited for and then seen.
  // Answers the account as it stood at the write (for the session's cache entry), or a zero record
  // (nothing inserted) when the account is gone or holds another hash.
  virtual User SaveIfPassword(const Context& ctx, AccessToken& token, const std::string& passwordHash) = 0;
};

}  // namespace cbt::domain
