#pragma once
// Request and answer records of the administrator accounts.
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

// Create and update of an account. Id is never bound from a body (it is not in the field table):
// the handler puts in the path's id or the caller's own.
struct UserReq {
  std::string Id;
  std::string Name;
  std::string Email;
  std::string Password;  // empty on an update: the stored hash stays
  std::string Role;
};
CBT_RECORD(UserReq,
  CBT_FIELD(Name, "name", "required"),
  CBT_FIELD(Email, "email", "required,email"),
  CBT_FIELD(Password, "password", "omitempty"),
  CBT_FIELD(Role, "role", "required"))

// The body of account creation: as UserReq, but a new account must get a password (an empty one
// would be a hash anybody can sign in with).
struct UserCreateReq {
  std::string Name;
  std::string Email;
  std::string Password;
  std::string Role;
  UserReq to_req() const { return UserReq{"", Name, Email, Password, Role}; }
};
CBT_RECORD(UserCreateReq,
  CBT_FIELD(Name, "name", "required"),
  CBT_FIELD(Email, "email", "required,email"),
  CBT_FIELD(Password, "password", "required"),
  CBT_FIELD(Role, "role", "required"))

// The body of the multiple delete: {"id": [...]}.
struct UserDeleteReq {
  std::vector<std::string> Id;
};
CBT_RECORD(UserDeleteReq, CBT_FIELD(Id, "id", ""))

// An element of the selection list.
struct UserShort {
  std::string Id;
  std::string Name;
  std::string Email;
};
CBT_RECORD(UserShort,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Email, "email", ""))

// An element of the administration list; "created_at" is always the empty text.
struct UserDataView1 {
  std::string Id;
  std::string Name;
  std::string Email;
  std::string Role;
  std::string CreatedAt;
};
CBT_RECORD(UserDataView1,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Email, "email", ""),
  CBT_FIELD(Role, "role", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

}  // namespace cbt::dto
