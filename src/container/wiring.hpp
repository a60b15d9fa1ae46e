#pragma once
// Which component fills which slot of the dependency records, and the registrars in their fixed
// order. Start-up (main.cpp) calls these in its own order of steps.
#include <memory>

#include "api/registrars.hpp"
#include "component/db.hpp"
#include "config/config.hpp"
#include "container/container.hpp"
#include "http/router.hpp"
#include "middleware/guards.hpp"

namespace cbt::container {

// The table repositories, each over its own statement builder on the shared pool. The general
// cache comes first (repo.CacheGeneralRepository; std::logic_error without it): the repositories
// that end sessions drop their entries from it.
void BuildRepositories(Repository& repo, const component::Db& db, const config::Config& cfg);
void BuildHelpers(Helper& helper, const Repository& repo, const config::Config& cfg);
std::shared_ptr<service::HubService> BuildHub(const Repository& repo);
void BuildServices(Service& service, const Repository& repo, const Helper& helper, const config::Config& cfg,
                   const std::shared_ptr<service::HubService>& hub);
void RegisterRoutes(http::Router& r, const Repository& repo, const Helper& helper, const Service& service,
                    const config::Config& cfg, const std::shared_ptr<service::HubService>& hub,
                    const middleware::Guards& g);
// Loads the permission codes of the roles into the general cache; throws on failure.
void InitRolePermissions(const Service& service);

}  // namespace cbt::container
