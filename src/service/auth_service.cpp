#include "service/auth_service.hpp"

#include <map>
#include <mutex>

#include "domain/access_token.hpp"
#include "domain/cache.hpp"
#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "domain/menu.hpp"
#include "domain/user.hpp"
#include "repository/sessions.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/recent_decodes.hpp"

namespace cbt::service {
namespace {

constexpr std::size_t kRawTokenLength = 64;

class authService final : public domain::AuthService {
 public:
  explicit authService(const container::Repository& repo)
      : users_(repo.UserRepository),
        tokens_(repo.AccessTokenRepository),
        roleMenus_(repo.RoleMenuRepository),
        cache_(repo.CacheGeneralRepository),
        db_(repo.DbRepository) {}

  dto::AuthRes Authenticate(const Context& ctx, const dto::AuthReq& req) override {
    domain::User user = hai::Logged(ctx, "[ID:201221-1-497023]", [&] { return users_->FindByEmail(ctx, req.Email); });
    if (user.Id.empty()) {
      hai::Error(ctx, "[ID:201221-2-497023]", "");
      // The same bcrypt work as for a known account, so the answer's timing does not tell
      // which e-mail addresses have accounts.
      util::VerifyPassword(req.Password, dummy_hash());
      throw domain::ErrUserNotFound;
    }
    if (!util::VerifyPassword(req.Password, user.Password)) throw domain::ErrUserNotFound;

    const std::string raw = util::GenerateRandomString(kRawTokenLength);
    const std::string hash = util::GetHash(raw);
    domain::AccessToken row;
    row.TokenableId = user.Id;
    row.Token = hash;
    // Read before the write below, which reads the account again: an ending or change of it that
    // comes after that read moves the generation, and the cache write gives way.
    const std::uint64_t generation = sessions::Generation(user.Id, sessions::Kind::User);
    // Written only while the account still holds the hash just verified: a password change or a
    // delete that lands during the check leaves no session made with the old password.
    const std::string verified = std::move(user.Password);
    user = hai::Logged(ctx, "[ID:201221-3-497023]", [&] { return tokens_->SaveIfPassword(ctx, row, verified); });
    if (user.Id.empty()) throw domain::ErrUserNotFound;
    const std::string key = std::string(domain::kUserCachePrefix) + hash;
    hai::Logged(ctx, "[ID:201221-4-497023]", [&] {
      sessions::Remember(*cache_, key, json::to_record_json(user), user.Id, generation, sessions::Kind::User);
    });

    std::string mapText = hai::Logged(ctx, "[ID:201322-1-290023]", [&] { return map_or_miss(ctx, user.Role); });
    auto menus = domain::decode_permission_map(mapText);
    if (!menus) {
      hai::Error(ctx, "[ID:201322-2-290023]", "invalid permission map");
      throw domain::Failure("invalid permission map");
    }
    dto::AuthRes res;
    res.Token = raw;
    res.User.Id = user.Id;
    res.User.Name = user.Name;
    res.User.Email = user.Email;
    res.User.Menus = std::move(menus);
    return res;
  }

  void AuthorizationCheck(const Context& ctx, const std::string& role, const std::string& code) override {
    std::string mapText = hai::Logged(ctx, "[ID:201321-1-010023]", [&] { return map_or_miss(ctx, role); });
    if (!domain::permission_map_has(mapText, code)) throw domain::ErrMenuForbidden;
  }

  void RevokeToken(const Context& ctx, const std::string& token) override {
    const std::string hash = util::GetHash(token);
    // The session ends with the delete: the sockets opened with this token close, the account's
    // other sessions stay.
    const std::string owner = hai::Logged(ctx, "[ID:201117-1-052123]", [&] {
      return domain::InSingle(*db_, ctx, [&](domain::Tx& tx) { return tokens_->DeleteByTokenTx(ctx, tx, hash); });
    });
    if (!owner.empty()) return;
    // No row held it: only a stale cached copy may be left.
    try {
      cache_->Delete(std::string(domain::kUserCachePrefix) + hash);
    } catch (const domain::EntryNotFound&) {
    }
  }

  dto::UserData ValidateToken(const Context& ctx, const std::string& token) override {
    try {
      return validate(ctx, token);
    } catch (const std::exception& e) {
      // Any other failure also means "not valid"; the check never throws.
      hai::Warn(ctx, e.what());
      return {};
    }
  }

 private:
  dto::UserData validate(const Context& ctx, const std::string& token) {
    const std::string hash = util::GetHash(token);
    const std::string key = std::string(domain::kUserCachePrefix) + hash;
    domain::User user;
    if (auto cached = cache_->Find(key)) {
      // Every request of the session reads the same text: each thread decodes it once.
      thread_local util::RecentDecodes<domain::User, 8> accounts;
      user = accounts.get(*cached, [&] {
        domain::User u;
        if (!json::from_record_json(*cached, u)) u = {};
        return u;
      });
    } else {
      domain::AccessToken row;
      try {
        row = tokens_->FindByToken(ctx, hash);
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201221-1-507023]", e.what());
        return {};
      }
      if (row.Token.empty() || !util::ConstantTimeEquals(row.Token, hash)) {
        hai::Error(ctx, "[ID:M36DZ6OOZX]", "access token not-found");
        return {};
      }
      // The row named the account; its generation, read before the account and the token are read
      // again together, tells whether an ending or a change of it came between that read and the
      // cache write.
      const std::uint64_t generation = sessions::Generation(row.TokenableId, sessions::Kind::User);
      try {
        user = users_->FindByIdHoldingToken(ctx, row.TokenableId, hash);
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201221-2-507023]", e.what());
        return {};
      }
      if (user.Id.empty()) {
        hai::Error(ctx, "[ID:XLFKWB2S1I]", "tokenableId not found");
        return {};
      }
      try {
        // A session ended or changed meanwhile is answered this once (its check began before) but
        // never kept.
        sessions::Remember(*cache_, key, json::to_record_json(user), user.Id, generation, sessions::Kind::User);
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201221-3-507023]", e.what());
        return {};
      }
    }

    auto mapText = permission_map(ctx, user.Role);
    if (!mapText) {
      hai::Error(ctx, "[ID:201322-1-240023]", domain::EntryNotFound().what());
      return {};
    }
    auto menus = domain::decode_permission_map(*mapText);
    if (!menus) {
      hai::Error(ctx, "[ID:201322-1-320023]", "invalid permission map");
      return {};
    }
    dto::UserData out;
    out.Id = std::move(user.Id);
    out.Name = std::move(user.Name);
    out.Email = std::move(user.Email);
    out.Role = std::move(user.Role);
    out.Menus = std::move(menus);
    return out;
  }

  // The role's permission map: the cached one, else, while the maps are not known to match the
  // table (domain::kMenusPendingKey: a restore's rebuild under way or failed), the role's rows read
  // now and cached. nullopt: the role has no map, as at start-up for a role outside the three
  // that holds no rows.
  std::optional<std::string> permission_map(const Context& ctx, const std::string& role) {
    const std::string key = std::string(domain::kMenuCachePrefix) + role;
    if (auto cached = cache_->Find(key)) return cached;
    if (!roleMenus_ || !cache_->Find(domain::kMenusPendingKey)) return std::nullopt;
    // Read before the rows: a restore or a save of the role's codes that commits meanwhile moves
    // it, and the map read here is then answered this once but not kept.
    const std::uint64_t seen = sessions::Generation(role, sessions::Kind::Role);
    const auto rows = roleMenus_->FindByRole(ctx, role);
    const bool loadedAtStart =
        role == domain::kRoleTeacher || role == domain::kRoleHeadMaster || role == domain::kRoleOperator;
    if (rows.empty() && !loadedAtStart) return std::nullopt;
    std::string map = domain::encode_permission_map(domain::permission_map_of(rows));
    sessions::Remember(*cache_, key, map, role, seen, sessions::Kind::Role);
    return map;
  }
  // The same, a missing map being the cache's miss.
  std::string map_or_miss(const Context& ctx, const std::string& role) {
    auto map = permission_map(ctx, role);
    if (!map) throw domain::EntryNotFound();
    return std::move(*map);
  }

  // A valid cost-12 hash of a random text, made on first use.
  const std::string& dummy_hash() {
    std::call_once(dummy_once_, [this] { dummy_ = util::HashPassword(util::GenerateRandomString(32)); });
    return dummy_;
  }

  std::shared_ptr<domain::UserRepository> users_;
  std::shared_ptr<domain::AccessTokenRepository> tokens_;
  std::shared_ptr<domain::RoleMenuRepository> roleMenus_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::DbRepository> db_;
  std::once_flag dummy_once_;
  std::string dummy_;
};

}  // namespace

std::shared_ptr<domain::AuthService> NewAuthService(const container::Repository& repo) {
  return std::make_shared<authService>(repo);
}

}  // namespace cbt::service
