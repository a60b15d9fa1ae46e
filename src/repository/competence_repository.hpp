/*
 * Declares the factory that builds a CompetenceRepository over a Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/competence.hpp"

namespace cbt::repository {

std::shared_ptr<domain::CompetenceRepository> NewCompetenceRepository(component::Db db);

}  // namespace cbt::repository
