#include "service/auth_service.hpp"

#include <map>
#include <mutex>

#include "domain/access_token.hpp"
#include "domain/cache.hpp"
#include "domain/errors.hpp"
#include "domain/menu.hpp"
#include "domain/user.hpp"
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
      : users_(repo.UserRepository), tokens_(repo.AccessTokenRepository), cache_(repo.CacheGeneralRepository) {}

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
    hai::Logged(ctx, "[ID:201221-3-497023]", [&] { tokens_->Save(ctx, row); });
    const std::string key = std::string(domain::kUserCachePrefix) + hash;
    hai::Logged(ctx, "[ID:201221-4-497023]", [&] { cache_->Set(key, json::to_record_json(user)); });
    // An account deleted while its password was being checked must not keep the session just
    // made: the deletion sweeps tokens before and after removing the row, this closes the rest.
    bool gone = false;
    try {
      gone = users_->FindById(ctx, user.Id).Id.empty();
    } catch (const std::exception&) {
      // cannot tell: the session stands, as it would without this look
    }
    if (gone) {
      drop_session(key, hash);
      throw domain::ErrUserNotFound;
    }

    std::string mapText = hai::Logged(ctx, "[ID:201322-1-290023]", [&] {
      return cache_->Get(std::string(domain::kMenuCachePrefix) + user.Role);
    });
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
    std::string mapText = hai::Logged(ctx, "[ID:201321-1-010023]", [&] {
      return cache_->Get(std::string(domain::kMenuCachePrefix) + role);
    });
    if (!domain::permission_map_has(mapText, code)) throw domain::ErrMenuForbidden;
  }

  void RevokeToken(const Context& ctx, const std::string& token) override {
    const std::string hash = util::GetHash(token);
    try {
      cache_->Delete(std::string(domain::kUserCachePrefix) + hash);
    } catch (const domain::EntryNotFound&) {
    }
    hai::Logged(ctx, "[ID:201117-1-052123]", [&] { tokens_->DeleteByToken(ctx, hash); });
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
      try {
        user = users_->FindById(ctx, row.TokenableId);
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201221-2-507023]", e.what());
        return {};
      }
      if (user.Id.empty()) {
        hai::Error(ctx, "[ID:XLFKWB2S1I]", "tokenableId not found");
        return {};
      }
      try {
        cache_->Set(key, json::to_record_json(user));
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201221-3-507023]", e.what());
        return {};
      }
    }

    auto mapText = cache_->Find(std::string(domain::kMenuCachePrefix) + user.Role);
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

  void drop_session(const std::string& key, const std::string& hash) {
    try {
      cache_->Delete(key);
    } catch (const domain::EntryNotFound&) {
    }
    try {
      tokens_->DeleteByToken(Context::background(), hash);
    } catch (const std::exception&) {
      // the row stays, but without an account it is refused at every check
    }
  }

  // A valid cost-12 hash of a random text, made on first use.
  const std::string& dummy_hash() {
    std::call_once(dummy_once_, [this] { dummy_ = util::HashPassword(util::GenerateRandomString(32)); });
    return dummy_;
  }

  std::shared_ptr<domain::UserRepository> users_;
  std::shared_ptr<domain::AccessTokenRepository> tokens_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::once_flag dummy_once_;
  std::string dummy_;
};

}  // namespace

std::shared_ptr<domain::AuthService> NewAuthService(const container::Repository& repo) {
  return std::make_shared<authService>(repo);
}

}  // namespace cbt::service
