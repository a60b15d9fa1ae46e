#include "service/user_service.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "component/db.hpp"
#include "domain/access_token.hpp"
#include "domain/cache.hpp"
#include "domain/db.hpp"
#include "domain/user.hpp"
#include "repository/sessions.hpp"
#include "util/crypto.hpp"
#include "util/password_hasher.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "reader/xlsx/import_sheet.hpp"
#include "util/strings.hpp"

namespace cbt::service {
namespace {

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

using util::Join;

// More account rows than any school's staff list holds: beyond it an import is refused before a
// password is hashed (5,000 rows at cost 12 would take the hashing threads for many minutes).
constexpr std::size_t kMostImportRows = 5000;

class userService final : public domain::UserService {
 public:
  userService(const container::Repository& repo, std::shared_ptr<util::PasswordHasher> hasher)
      : hasher_(std::move(hasher)),
        users_(repo.UserRepository),
        tokens_(repo.AccessTokenRepository),
        cache_(repo.CacheGeneralRepository),
        db_(repo.DbRepository) {}

  void Delete(const Context& ctx, const std::string& ids) override {
    for (const auto& id : split_ids(ids)) {
      // The delete's own count answers whether the account exists: a lookup first would answer
      // success for an account deleted between the two.
      // Every session of the account ends with the commit.
      const bool deleted = hai::Logged(ctx, "[ID:201022-1-557123]", [&] {
        return in_tx(ctx, [&](domain::Tx& tx, const Context& in) {
          // The account's row goes first: a sign-in's token write share-locks it, so one that
          // comes later waits and then finds no account; one that came earlier wrote a token the
          // next statement deletes, in the same transaction.
          if (!users_->DeleteById(in, id)) return false;
          tokens_->DeleteByUserIdTx(in, tx, id);
          return true;
        });
      });
      if (!deleted) throw domain::ErrDataNotFound;
    }
  }

  std::vector<dto::UserDataView1> Index(const Context& ctx) override {
    std::vector<domain::User> rows = hai::Logged(ctx, "[ID:201214-1-499023]", [&] { return users_->Find(ctx); });
    std::vector<dto::UserDataView1> out;
    out.reserve(rows.size());
    for (auto& u : rows) out.push_back({std::move(u.Id), std::move(u.Name), std::move(u.Email), std::move(u.Role), ""});
    return out;
  }

  std::vector<dto::UserShort> Select(const Context& ctx) override {
    std::vector<domain::User> rows = hai::Logged(ctx, "[ID:201222-1-127023]", [&] { return users_->Find(ctx); });
    std::vector<dto::UserShort> out;
    out.reserve(rows.size());
    for (auto& u : rows) out.push_back({std::move(u.Id), std::move(u.Name), std::move(u.Email)});
    return out;
  }

  void Store(const Context& ctx, const dto::UserReq& req) override {
    // The route refuses it already; no caller may create an account anybody can sign in to.
    if (req.Password.empty()) throw domain::ErrValidation;
    domain::User found = hai::Logged(ctx, "[ID:201216-1-099023]", [&] { return users_->FindByEmail(ctx, req.Email); });
    if (!found.Id.empty()) throw domain::ErrEmailTaken;
    domain::User user;
    user.Password = hai::Logged(ctx, "[ID:201216-1-119023]", [&] { return util::HashPassword(req.Password); });
    user.Id = util::NewUUID();
    user.Name = req.Name;
    user.Email = req.Email;
    user.Role = req.Role;
    user.CreatedAt = now();
    try {
      users_->Save(ctx, user);
    } catch (const component::DbError& e) {
      hai::Error(ctx, "[ID:201216-1-159023]", e.what());
      // the unique index caught a creation of the same e-mail at the same moment
      if (e.unique_violation()) throw domain::ErrEmailTaken;
      throw;
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201216-1-159023]", e.what());
      throw;
    }
  }

  void StoreFromExcel(const Context& ctx, const std::string& path) override {
    util::xlsx::Rows rows = reader::xlsx::read_import_sheet(ctx, path, "[ID:201015-1-184223]", "[ID:201015-2-184223]");

    if (rows.size() > kMostImportRows + 1) throw domain::ErrUserImportTooManyRows;
    std::vector<domain::User> users;
    std::vector<std::string> passwords;
    std::vector<std::string> emails;  // each once, in order of first appearance
    std::vector<std::string> repeated;
    std::unordered_set<std::string_view> seen, seenTwice;  // views of the cells in `rows`
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto& cells = rows[i];
      // A row without a password cannot become an account anybody but its owner signs in to.
      if (cells.size() < 3 || cells[2].empty()) throw domain::ErrUserImportTemplate;
      domain::User u;
      u.Name = cells[0];
      u.Email = cells[1];
      u.Role = domain::kRoleTeacher;
      if (seen.insert(cells[1]).second)
        emails.push_back(u.Email);
      else if (seenTwice.insert(cells[1]).second)
        repeated.push_back(u.Email);
      passwords.push_back(cells[2]);
      users.push_back(std::move(u));
    }
    // A header without account rows does not fit the template either.
    if (users.empty()) throw domain::ErrUserImportTemplate;
    // The e-mail is the sign-in name: two rows with one e-mail cannot both become accounts.
    if (!repeated.empty()) throw domain::Failure("email telah digunakan [" + Join(repeated) + "]");

    std::vector<std::string> hashes = hai::Logged(ctx, "[ID:201015-2-214223]", [&] { return hasher_->HashAll(ctx, passwords); });
    const NullTime at = now();
    for (std::size_t i = 0; i < users.size(); ++i) {
      users[i].Id = util::NewUUID();
      users[i].Password = std::move(hashes[i]);
      users[i].CreatedAt = at;
      users[i].UpdatedAt = at;
    }

    refuse_taken(ctx, emails);
    try {
      users_->SaveAll(ctx, users);
    } catch (const component::DbError& e) {
      hai::Error(ctx, "[ID:201015-1-274223]", e.what());
      // The unique key caught an account created with one of the e-mails since the check: name
      // it as the check would have.
      if (e.unique_violation()) refuse_taken(ctx, emails);
      throw;
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201015-1-274223]", e.what());
      throw;
    }
  }

  void Update(const Context& ctx, const dto::UserReq& req) override { edit(ctx, req, true); }

  void UpdateOwn(const Context& ctx, const dto::UserReq& req) override { edit(ctx, req, false); }

 private:
  // One statement of the columns the edit changes: the password only when one is given, the role
  // only from the administrators' route. A row read earlier is never written back, so a password
  // or role changed meanwhile by another request stays.
  void edit(const Context& ctx, const dto::UserReq& req, bool withRole) {
    domain::User other = hai::Logged(ctx, "[ID:201023-1-227123]", [&] { return users_->FindByEmail(ctx, req.Email); });
    if (!other.Id.empty() && other.Id != req.Id) throw domain::ErrEmailTaken;
    domain::UserEdit columns;
    columns.password = !req.Password.empty();
    columns.role = withRole;
    domain::User user;
    user.Id = req.Id;
    user.Name = req.Name;
    user.Email = req.Email;
    user.Role = req.Role;
    user.UpdatedAt = now();
    if (columns.password) {
      user.Password = hai::Logged(ctx, "[ID:201023-2-227123]", [&] { return util::HashPassword(req.Password); });
    }
    // A new password or another role ends every session of the account: its token rows go in the
    // edit's own transaction, and the rest of its sessions with the commit. Any other edit keeps
    // them, but drops their cached copies (the next check reads the row again, with its name and
    // e-mail).
    std::optional<std::string> before;
    std::vector<std::string> hashes;
    bool ends = columns.password;
    try {
      in_tx(ctx, [&](domain::Tx& tx, const Context& in) {
        before = users_->UpdateDetails(in, user, columns);
        if (!before) return;
        ends = ends || (withRole && *before != user.Role);
        if (ends) {
          tokens_->DeleteByUserIdTx(in, tx, user.Id);
        } else {
          for (auto& r : tokens_->FindByUserId(in, user.Id)) hashes.push_back(std::move(r.Token));
        }
      });
    } catch (const component::DbError& e) {
      // the unique key caught an e-mail taken since the check above
      if (e.unique_violation()) throw domain::ErrEmailTaken;
      hai::Error(ctx, "[ID:201023-3-227123]", e.what());
      throw;
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201023-3-227123]", e.what());
      throw;
    }
    if (!before) throw domain::ErrDataNotFound;
    if (!ends) {
      std::vector<std::string> keys;
      for (const auto& h : hashes) keys.push_back(std::string(domain::kUserCachePrefix) + h);
      sessions::Refresh(cache_.get(), sessions::Kind::User, user.Id, keys);
    }
  }

  // "email telah digunakan [...]" with the e-mails of the list that accounts already have.
  void refuse_taken(const Context& ctx, const std::vector<std::string>& emails) {
    std::vector<domain::User> existing = hai::Logged(ctx, "[ID:201015-1-244223]", [&] {
      return users_->FindByEmails(ctx, emails);
    });
    if (existing.empty()) return;
    std::vector<std::string> taken;
    std::unordered_set<std::string_view> named;
    for (const auto& u : existing)
      if (named.insert(u.Email).second) taken.push_back(u.Email);
    throw domain::Failure("email telah digunakan [" + Join(taken) + "]");
  }

  // Runs body(tx, in) in one transaction: `in` is a context whose statements run inside it.
  template <class Body>
  std::invoke_result_t<Body&, domain::Tx&, const Context&> in_tx(const Context& ctx, Body&& body) {
    domain::Tx tx = db_->Begin(ctx);
    const Context within = domain::WithinTx(ctx, tx);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, domain::Tx&, const Context&>>) {
      body(tx, within);
      tx.Commit();
    } else {
      auto out = body(tx, within);
      tx.Commit();
      return out;
    }
  }

  std::shared_ptr<util::PasswordHasher> hasher_;
  std::shared_ptr<domain::UserRepository> users_;
  std::shared_ptr<domain::AccessTokenRepository> tokens_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::DbRepository> db_;
};

}  // namespace

std::shared_ptr<domain::UserService> NewUserService(const container::Repository& repo) {
  return NewUserService(repo, util::PasswordHasher::Shared());
}

std::shared_ptr<domain::UserService> NewUserService(const container::Repository& repo,
                                                    std::shared_ptr<util::PasswordHasher> hasher) {
  return std::make_shared<userService>(repo, std::move(hasher));
}

}  // namespace cbt::service
