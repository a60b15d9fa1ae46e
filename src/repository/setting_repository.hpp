/*
 * Declares the factory that wraps a database handle in a settings repository.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/setting.hpp"

namespace cbt::repository {

std::shared_ptr<domain::SettingRepository> NewSettingRepository(component::Db db);

}  // namespace cbt::repository
