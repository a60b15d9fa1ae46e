/*
 * Declares the factory that hands out agama lookups behind their domain interface.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/agama.hpp"

namespace cbt::repository {

std::shared_ptr<domain::AgamaRepository> NewAgamaRepository(component::Db db);

}  // namespace cbt::repository
