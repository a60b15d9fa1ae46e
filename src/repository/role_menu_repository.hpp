/*
 * Declares the factory that returns the `role_menus` repository as its domain interface.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/menu.hpp"

namespace cbt::repository {

std::shared_ptr<domain::RoleMenuRepository> NewRoleMenuRepository(component::Db db);

}  // namespace cbt::repository
