/*
 * Declares the factory that builds the matpel repository over a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/matpel.hpp"

namespace cbt::repository {

std::shared_ptr<domain::MatpelRepository> NewMatpelRepository(component::Db db);

}  // namespace cbt::repository
