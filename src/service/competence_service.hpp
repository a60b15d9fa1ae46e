#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/competence.hpp"

namespace cbt::service {

// Uses CompetenceRepository of the filled record.
std::shared_ptr<domain::CompetenceService> NewCompetenceService(const container::Repository& repo);

}  // namespace cbt::service
