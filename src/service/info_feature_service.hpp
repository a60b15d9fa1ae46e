#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/info_feature.hpp"

namespace cbt::service {

// Uses InfoFeatureRepository and StorageHelper.
std::shared_ptr<domain::InfoFeatureService> NewInfoFeatureService(const container::Repository& repo,
                                                                  const container::Helper& helper);

}  // namespace cbt::service
