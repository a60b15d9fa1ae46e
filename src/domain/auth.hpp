#pragma once
// The access-control services: sign-in and token check, role permissions, menus and accounts.
// Failures are thrown (domain::DomainError for the named ones, domain::Failure otherwise).
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "dto/auth_dto.hpp"
#include "dto/menu_dto.hpp"
#include "dto/response.hpp"
#include "dto/user_dto.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// The permission guard's answer when the caller's role lacks the route's code.
inline const DomainError ErrMenuForbidden{"ErrMenuForbidden", "oops.., kamu tidak diizinkan untuk mengakses menu ini"};
// The account import's answer to a row that does not fit the workbook template.
inline const DomainError ErrUserImportTemplate{"ErrUserImportTemplate", "invalid format template"};
inline const DomainError ErrUserImportTooManyRows{"ErrUserImportTooManyRows",
                                                  "the workbook holds more than 5000 accounts to import"};
// Another account already has the e-mail.
inline const DomainError ErrEmailTaken{"ErrEmailTaken", "email sudah digunakan, silakan pakai email lain"};

class AuthService {
 public:
  virtual ~AuthService() = default;
  // Sign-in: ErrUserNotFound for an unknown e-mail or a wrong password.
  virtual dto::AuthRes Authenticate(const Context& ctx, const dto::AuthReq& req) = 0;
  // Returns when the role holds the permission code; throws the cache's EntryNotFound when the
  // role has no map, and "oops.., kamu tidak diizinkan untuk mengakses menu ini" when it lacks the code.
  virtual void AuthorizationCheck(const Context& ctx, const std::string& role, const std::string& code) = 0;
  // Sign-out of one raw token; an unknown token is no failure.
  virtual void RevokeToken(const Context& ctx, const std::string& token) = 0;
  // The account holding the raw token; an empty Id when the token is not valid. Never throws.
  virtual dto::UserData ValidateToken(const Context& ctx, const std::string& token) = 0;
};

class RoleMenuService {
 public:
  virtual ~RoleMenuService() = default;
  virtual std::vector<dto::RoleMenuData> Index(const Context& ctx) = 0;
  // Loads the maps of the three roles into the general cache (start-up).
  virtual void Init(const Context& ctx) = 0;
  // After the role table was replaced (a restore): every cached map is dropped and each role with
  // rows, and the three, gets its map from the committed rows, tried a few times. False when the
  // maps could not all be written: a missing map is then read from the table at its next use
  // (domain::kMenusPendingKey stays) until a rebuild completes.
  virtual bool Rebuild(const Context& ctx) = 0;
  // Replaces one role's codes and its map.
  virtual void Store(const Context& ctx, const dto::RoleMenuData& req) = 0;
};

class MenuService {
 public:
  virtual ~MenuService() = default;
  virtual std::vector<dto::MenuData> Index(const Context& ctx) = 0;
};

class UserService {
 public:
  virtual ~UserService() = default;
  // Ids joined by ","; stops with ErrDataNotFound at the first id that names no account.
  virtual void Delete(const Context& ctx, const std::string& ids) = 0;
  virtual std::vector<dto::UserDataView1> Index(const Context& ctx) = 0;
  virtual std::vector<dto::UserShort> Select(const Context& ctx) = 0;
  virtual void Store(const Context& ctx, const dto::UserReq& req) = 0;
  // Imports the accounts of a saved workbook: all of them or none.
  virtual void StoreFromExcel(const Context& ctx, const std::string& path) = 0;
  // The administrators' edit: name, email, role and, when given, the password; ErrDataNotFound when
  // the id names no account.
  virtual void Update(const Context& ctx, const dto::UserReq& req) = 0;
  // The caller's own profile: as Update, but the role is never written (the caller's cached role
  // may be older than the row's).
  virtual void UpdateOwn(const Context& ctx, const dto::UserReq& req) = 0;
};

}  // namespace cbt::domain
