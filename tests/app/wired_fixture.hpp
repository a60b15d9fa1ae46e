#pragma once
// The whole wiring of the server on the test database, for fixtures that serve routes of several
// areas: every repository, helper and service as start-up builds them, caches that never sweep
// (a test's entries stay until it drops them) and the permission sets loaded.
#include <chrono>
#include <string>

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

// Fills `cfg` with the asset URL and text key the fixtures' expectations use, opens `db`, and
// builds repo, helper and svc.
inline void wire(cbt::config::Config& cfg, const std::string& storagePath, const std::string& assetURL,
                 cbt::component::Db& db, cbt::container::Repository& repo, cbt::container::Helper& helper,
                 cbt::container::Service& svc) {
  using namespace cbt;
  cfg.Storage.Path = storagePath;
  cfg.Server.ServerAssetURL = assetURL;
  cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
  db = component::Db(component::Pool::open(dbtest::pool_opts(2, 16)));
  container::BuildRepositories(repo, db, cfg);
  repo.DbRepository = repository::NewDbRepository(db);
  repository::BigCacheOptions co;
  co.sweeper = false;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000), co);
  repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15), co);
  repo.TrashRepository = repository::NewTrashRepository(storagePath);
  container::BuildHelpers(helper, repo, cfg);
  container::BuildServices(svc, repo, helper, cfg, nullptr);
  svc.RoleMenuService->Init(Context::background());
}

}  // namespace wiredtest
