/*
 * Declares the factory that wraps a database handle in a shortcut repository.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/shortcut.hpp"

namespace cbt::repository {

std::shared_ptr<domain::ShortcutRepository> NewShortcutRepository(component::Db db);

}  // namespace cbt::repository
