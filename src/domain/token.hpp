#pragma once
// Exam tokens: the short codes proctors announce, typed at enrolment in schedules that ask for one.
// The token in force is the row with the latest expiry.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/token_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// Values of Token::Status.
inline constexpr std::int32_t kTokenRevoked = 0;  // revoked, or expired and swept by a listing
inline constexpr std::int32_t kTokenValid = 1;

// One row of "tokens".
struct Token {
  std::string Id;      // random UUID
  std::string Token;   // 4 symbols, upper case
  std::int32_t Status = 0;
  NullTime ExpiredAt;  // creation time + TOKEN_EXPIRED seconds
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Token,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(ExpiredAt, "expired_at", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// How many attempts carry one code.
struct TokenSummary0 {
  std::string Token;
  NullInt64 Total;
};
CBT_RECORD(TokenSummary0,
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(Total, "total", ""))

// A single-row lookup that finds nothing gives a zero record (empty Id). Failures are thrown
// (domain::Failure, domain::DeadlineExceeded) as the database reports them.
class TokenRepository {
 public:
  virtual ~TokenRepository() = default;
  virtual Token FindById(const Context& ctx, const std::string& id) = 0;
  // Up to ten tokens, newest created first.
  virtual std::vector<Token> GetLast10(const Context& ctx) = 0;
  // The token with the latest expiry, whatever its status.
  virtual Token GetToken(const Context& ctx) = 0;
  // One row per code that attempts carry, with the number of attempts; an empty list gives none.
  virtual std::vector<TokenSummary0> GetTotalUse(const Context& ctx, const std::vector<std::string>& codes) = 0;
  // Status 0 and updated_at now on every token whose expiry is earlier than `beforeUs`.
  virtual void InvalidateToken(const Context& ctx, std::int64_t beforeUs) = 0;
  virtual void Save(const Context& ctx, const Token& token) = 0;
  // Status 0 and updated_at `atUs` on the token of the id, nothing else of the row; false when no
  // token has the id.
  virtual bool Revoke(const Context& ctx, const std::string& id, std::int64_t atUs) = 0;
};

// The text of GetToken's refusal when no token is in force.
inline constexpr const char* kNoValidToken = "tidak ditemukan token valid, hubungi administrator untuk generate token";

class TokenHelper {
 public:
  virtual ~TokenHelper() = default;
  // The token in force (latest expiry, any status); throws domain::Failure(kNoValidToken) when its
  // expiry has passed or there is none, and the repository's failure unchanged.
  virtual Token GetToken(const Context& ctx) = 0;
};

class TokenService {
 public:
  virtual ~TokenService() = default;
  // A new token of TOKEN_EXPIRED seconds; the code is not returned.
  virtual void Generate(const Context& ctx) = 0;
  // The ten newest tokens as read before the expiry sweep, with their use counts.
  virtual std::vector<dto::TokenData> Index(const Context& ctx) = 0;
  // Status 0; ErrDataNotFound when the id names no token.
  virtual void Revoke(const Context& ctx, const std::string& id) = 0;
};

}  // namespace cbt::domain
