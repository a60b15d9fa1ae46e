#pragma once
// Sign-in request and answer.
#include <string>

#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

struct AuthReq {
  std::string Email;
  std::string Password;
};
CBT_RECORD(AuthReq,
  CBT_FIELD(Email, "email", ""),
  CBT_FIELD(Password, "password", ""))

// The raw token is shown once, here; "role" inside "user" stays empty in this answer.
struct AuthRes {
  std::string Token;
  UserData User;
};
CBT_RECORD(AuthRes,
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(User, "user", ""))

}  // namespace cbt::dto
