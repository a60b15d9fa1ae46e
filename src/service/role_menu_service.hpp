#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/auth.hpp"

namespace cbt::service {

// Uses RoleMenuRepository and CacheGeneralRepository of the filled record.
std::shared_ptr<domain::RoleMenuService> NewRoleMenuService(const container::Repository& repo);

}  // namespace cbt::service
