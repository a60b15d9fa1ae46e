/*
 * Declares the factory that builds the jurusan repository over a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/jurusan.hpp"

namespace cbt::repository {

std::shared_ptr<domain::JurusanRepository> NewJurusanRepository(component::Db db);

}  // namespace cbt::repository
