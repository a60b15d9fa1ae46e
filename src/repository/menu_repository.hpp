/*
 * Declares the factory for the menu repository over a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/menu.hpp"

namespace cbt::repository {

std::shared_ptr<domain::MenuRepository> NewMenuRepository(component::Db db);

}  // namespace cbt::repository
