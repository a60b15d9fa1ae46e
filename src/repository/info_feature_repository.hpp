/*
 * Declares the factory that builds a domain::InfoFeatureRepository over a Db.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/info_feature.hpp"

namespace cbt::repository {

std::shared_ptr<domain::InfoFeatureRepository> NewInfoFeatureRepository(component::Db db);

}  // namespace cbt::repository
