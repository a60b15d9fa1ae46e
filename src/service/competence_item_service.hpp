#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/competence_item_service.hpp"

namespace cbt::service {

// Uses CompetenceRepository of the filled record.
std::shared_ptr<domain::CompetenceItemService> NewCompetenceItemService(const container::Repository& repo);

}  // namespace cbt::service
