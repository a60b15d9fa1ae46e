#include "service/role_menu_service.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "domain/cache.hpp"
#include "domain/menu.hpp"
#include "domain/user.hpp"
#include "repository/sessions.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

constexpr const char* kDefaultRoles[] = {domain::kRoleTeacher, domain::kRoleHeadMaster, domain::kRoleOperator};

class roleMenuService final : public domain::RoleMenuService {
 public:
  explicit roleMenuService(const container::Repository& repo)
      : roleMenus_(repo.RoleMenuRepository), cache_(repo.CacheGeneralRepository) {}

  std::vector<dto::RoleMenuData> Index(const Context& ctx) override {
    auto rows = roleMenus_->Find(ctx);
    std::vector<dto::RoleMenuData> out;
    for (auto& r : rows) {
      auto it = std::find_if(out.begin(), out.end(), [&](const dto::RoleMenuData& d) { return d.Code == r.Role; });
      if (it == out.end()) {
        out.push_back({r.Role, {}});
        it = out.end() - 1;
      }
      it->Menus.push_back(std::move(r.Menu));
    }
    return out;
  }

  void Init(const Context& ctx) override {
    for (const char* role : kDefaultRoles) load(ctx, role);
  }

  void Store(const Context& ctx, const dto::RoleMenuData& req) override {
    std::vector<domain::RoleMenu> rows;
    rows.reserve(req.Menus.size());
    for (const auto& code : req.Menus) rows.push_back({req.Code, code});
    // A failure leaves the old rows, and so the old map stays cached: nothing is reloaded.
    hai::Logged(ctx, "[ID:201321-1-380023]", [&] { roleMenus_->Replace(ctx, req.Code, rows); });
    // A map read from the old rows elsewhere (a token check reading a missing map from the table)
    // gives way rather than landing after the one written here.
    sessions::Bump(req.Code, sessions::Kind::Role);
    load(ctx, req.Code);
  }

  bool Rebuild(const Context& ctx) override {
    std::lock_guard<std::mutex> l(load_mu_);
    // From here until every map is written again, a missing map is read from the table at its
    // next use: a role is never refused for want of its map, nor given the rights of before.
    cache_->Set(domain::kMenusPendingKey, "1");
    cache_->DeletePrefix(domain::kMenuCachePrefix);
    for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
      try {
        rebuild(ctx);
        try {
          cache_->Delete(domain::kMenusPendingKey);
        } catch (const domain::EntryNotFound&) {
        }
        return true;
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201222-1-407123]",
                   "permission maps not rebuilt (attempt " + std::to_string(attempt) + "): " + e.what());
      }
    }
    return false;
  }

 private:
  // Every role's map from the table as it stands: the three the start-up loads (an empty map when
  // they hold no rows) and every role holding rows. Under load_mu_, after the maps were dropped.
  void rebuild(const Context& ctx) {
    const std::vector<domain::RoleMenu> rows = roleMenus_->Find(ctx);
    std::map<std::string, std::vector<domain::RoleMenu>> byRole;
    for (const char* role : kDefaultRoles) byRole[role];
    for (const auto& r : rows) byRole[r.Role].push_back(r);
    for (const auto& [role, own] : byRole) {
      const std::string map = domain::encode_permission_map(domain::permission_map_of(own));
      cache_->Set(std::string(domain::kMenuCachePrefix) + role, map);
      sessions::RightsChanged(role, map);
    }
  }

  // Reads the role's rows and writes its map, after the replacement committed. One load at a time,
  // a restore's rebuild included: of two changes committing close together, the load that runs
  // last reads after both commits, so the cached map ends as the table does. A restore also moves
  // every generation once its tables are committed, so a map read before that commit outside this
  // lock (a token check reading a missing map) is taken back rather than left cached.
  void load(const Context& ctx, const std::string& role) {
    std::lock_guard<std::mutex> l(load_mu_);
    const std::string key = std::string(domain::kMenuCachePrefix) + role;
    // A generation that moved between the read and the write may mean tables restored under the
    // read: the rows are read again, at most kLoadAttempts times in all.
    for (int attempt = 1;; ++attempt) {
      const std::uint64_t seen = sessions::Generation(role, sessions::Kind::Role);
      std::vector<domain::RoleMenu> rows = hai::Logged(ctx, "[ID:201321-1-400023]", [&] {
        return roleMenus_->FindByRole(ctx, role);
      });
      const std::string map = domain::encode_permission_map(domain::permission_map_of(rows));
      const bool stood = hai::Logged(ctx, "[ID:201321-1-420023]", [&] {
        return sessions::Remember(*cache_, key, map, role, seen, sessions::Kind::Role);
      });
      if (!stood && attempt < kLoadAttempts) continue;
      // Once the guards read the new map: a socket of the role let in by a right the map no
      // longer holds is closed.
      if (stood) sessions::RightsChanged(role, map);
      return;
    }
  }

  static constexpr int kLoadAttempts = 3;

  std::shared_ptr<domain::RoleMenuRepository> roleMenus_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::mutex load_mu_;
};

}  // namespace

std::shared_ptr<domain::RoleMenuService> NewRoleMenuService(const container::Repository& repo) {
  return std::make_shared<roleMenuService>(repo);
}

}  // namespace cbt::service
