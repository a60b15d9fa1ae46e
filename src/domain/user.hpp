#pragma once
// Administrator accounts (head masters, teachers, operators): the rows of "users".
#include <optional>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// Role codes that carry permission maps from start-up on.
inline constexpr const char* kRoleHeadMaster = "EVIL";
inline constexpr const char* kRoleTeacher = "EVAL";
inline constexpr const char* kRoleOperator = "OPRA";

struct User {
  std::string Id;        // random UUID v4, never changed
  std::string Name;
  std::string Email;     // the sign-in name, compared exactly
  std::string Password;  // bcrypt hash, never the clear password
  std::string Role;
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(User,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Email, "email", ""),
  CBT_FIELD(Password, "password", ""),
  CBT_FIELD(Role, "role", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// Reads fill every column. A lookup that finds no row gives a zero record (empty Id), not an error;
// failures are thrown (domain::Failure, domain::DeadlineExceeded).
// The columns an account edit writes besides name, email and updated_at, which every edit writes.
struct UserEdit {
  bool password = false;  // a new hash was given
  bool role = false;      // the administrators' edit; the own profile never writes the role
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Every row (a restore); answers the rows deleted as they stood when the delete took them, a
  // change committed while it waited for a row included.
  virtual std::vector<User> DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // False when no row has the id.
  virtual bool DeleteById(const Context& ctx, const std::string& id) = 0;
  // Every account, by name ascending.
  virtual std::vector<User> Find(const Context& ctx) = 0;
  virtual User FindByEmail(const Context& ctx, const std::string& email) = 0;
  // No order; an empty list matches nothing.
  virtual std::vector<User> FindByEmails(const Context& ctx, const std::vector<std::string>& emails) = 0;
  virtual User FindById(const Context& ctx, const std::string& id) = 0;
  // The account of that id while it holds the access token of that hash; a token check's read, so
  // a session ended since its token row was first read is seen as ended.
  virtual User FindByIdHoldingToken(const Context& ctx, const std::string& id, const std::string& tokenHash) = 0;
  virtual std::vector<User> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void Save(const Context& ctx, const User& user) = 0;
  // All rows in one statement (one transaction when the parameter limit splits it).
  virtual void SaveAll(const Context& ctx, const std::vector<User>& users) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<User>& users) = 0;
  // Name, email, updated_at and the columns `edit` names, from the record, by its id; nothing else
  // of the row, so an edit never brings back a hash or role that another request changed meanwhile.
  // The row is locked first in the same statement: answers the role it held right before this
  // write (so the caller tells a role change from a rewrite of the same role), nullopt when no
  // row has the id. A taken email throws the unique key's DbError.
  virtual std::optional<std::string> UpdateDetails(const Context& ctx, const User& user, UserEdit edit) = 0;
};

}  // namespace cbt::domain
