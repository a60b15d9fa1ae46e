#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/auth.hpp"

namespace cbt::service {

// Uses MenuRepository of the filled record.
std::shared_ptr<domain::MenuService> NewMenuService(const container::Repository& repo);

}  // namespace cbt::service
