#pragma once
// DbRepository over the process's pool.
#include <memory>

#include "component/db.hpp"
#include "domain/db.hpp"

namespace cbt::repository {

std::shared_ptr<domain::DbRepository> NewDbRepository(component::Db db);

}  // namespace cbt::repository
