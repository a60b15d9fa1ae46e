#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/agama.hpp"

namespace cbt::service {

// Uses AgamaRepository of the filled record.
std::shared_ptr<domain::AgamaService> NewAgamaService(const container::Repository& repo);

}  // namespace cbt::service
