#pragma once
// The administrators' list of exam tokens.
#include <cstdint>
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// Times are local "14 Dec 26 18:23 +0700".
struct TokenData {
  std::string Id;
  std::string Token;
  std::int32_t Status = 0;
  std::int64_t TotalUse = 0;
  std::string ExpiredAt;
  std::string CreatedAt;
};
CBT_RECORD(TokenData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(TotalUse, "total_use", ""),
  CBT_FIELD(ExpiredAt, "expired_at", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

}  // namespace cbt::dto
