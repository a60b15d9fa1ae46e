#pragma once
// The whole wiring of the server on the test database, as start-up builds it: every repository,
// helper and service from the container's own build functions, caches that never sweep (a test's
// entries stay until it drops them) and the permission sets loaded. A fixture replaces a slot in
// the step that builds it, so that the later steps are built on its stand-in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/auth_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "component/db.hpp"
#include "config/config.hpp"
#include "container/container.hpp"
#include "container/wiring.hpp"
#include "db/db_env.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/trash_repository.hpp"
#include "service/role_menu_service.hpp"
#include "util/context.hpp"

namespace wiredtest {

inline constexpr const char* kAssetURL = "https://cbt.example.sch.id";
inline const std::string kTextKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

// Where a fixture departs from start-up: the pool's size, and what it puts in the slots once the
// repositories (before the helpers are built on them) and the helpers (before the services) are in.
struct Steps {
  std::int64_t pool_min = 2, pool_max = 16;
  std::function<void()> repositories;
  std::function<void()> helpers;
};

// Opens `db` and fills repo, helper and svc from `cfg` as start-up does.
inline void build(const cbt::config::Config& cfg, cbt::component::Db& db, cbt::container::Repository& repo,
                  cbt::container::Helper& helper, cbt::container::Service& svc, const Steps& steps = {}) {
  using namespace cbt;
  db = component::Db(component::Pool::open(dbtest::pool_opts(steps.pool_min, steps.pool_max)));
  repository::BigCacheOptions co;
  co.sweeper = false;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000), co);
  repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15), co);
  container::BuildRepositories(repo, db, cfg);
  repo.DbRepository = repository::NewDbRepository(db);
  repo.TrashRepository = repository::NewTrashRepository(cfg.Storage.Path);
  if (steps.repositories) steps.repositories();
  container::BuildHelpers(helper, repo, cfg);
  if (steps.helpers) steps.helpers();
  container::BuildServices(svc, repo, helper, cfg, nullptr);
  container::InitRolePermissions(svc);
}

// Fills `cfg` with the asset URL and text key the fixtures' expectations use, opens `db`, and
// builds repo, helper and svc.
inline void wire(cbt::config::Config& cfg, const std::string& storagePath, const std::string& assetURL,
                 cbt::component::Db& db, cbt::container::Repository& repo, cbt::container::Helper& helper,
                 cbt::container::Service& svc) {
  cfg.Storage.Path = storagePath;
  cfg.Server.ServerAssetURL = assetURL;
  cfg.Security.DbTextKey = kTextKey;
  build(cfg, db, repo, helper, svc);
}

// The wiring with a storage folder of its own and settings held in memory (every code answers ""
// until a test puts one). A fixture adjusts `cfg` in its constructor, then calls wire().
class WiredWorld {
 public:
  WiredWorld() {
    cfg.Storage.Path = storage.path();
    cfg.Server.ServerAssetURL = kAssetURL;
    cfg.Security.DbTextKey = kTextKey;
  }
  WiredWorld(const WiredWorld&) = delete;
  WiredWorld& operator=(const WiredWorld&) = delete;

  // One statement on the test database: the rows as lines, fields split by '|', NULL as "".
  std::string sql(const std::string& text) { return cbt::authtest::rows_text(db, text); }
  // The same for a cleanup: a statement that fails is passed over.
  void quiet(const std::string& text) {
    try {
      sql(text);
    } catch (const std::exception&) {
    }
  }

  cbt::testing::TempDir storage;
  cbt::config::Config cfg;
  cbt::component::Db db;
  cbt::container::Repository repo;
  cbt::container::Helper helper;
  cbt::container::Service svc;
  std::shared_ptr<cbt::authtest::MemorySettingsHelper> settings =
      std::make_shared<cbt::authtest::MemorySettingsHelper>();

 protected:
  void wire(Steps steps = {}) {
    steps.helpers = [this, own = std::move(steps.helpers)] {
      helper.SettingSingletonHelper = settings;
      if (own) own();
    };
    build(cfg, db, repo, helper, svc, steps);
  }
};

}  // namespace wiredtest
