#pragma once
// Administrator access tokens: "personal_access_tokens" holds only the SHA-256 of each token.
#include <string>
#include <vector>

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

class AccessTokenRepository {
 public:
  virtual ~AccessTokenRepository() = default;
  // The account whose token it was ("" when no row held the hash).
  virtual std::string DeleteByToken(const Context& ctx, const std::string& hash) = 0;
  // The hashes of the rows deleted.
  virtual std::vector<std::string> DeleteByUserId(const Context& ctx, const std::string& userId) = 0;
  // The rows deleted (account and hash) of every account of the list.
  virtual std::vector<AccessToken> DeleteByUserIds(const Context& ctx, const std::vector<std::string>& userIds) = 0;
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
