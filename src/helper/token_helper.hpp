#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/token.hpp"

namespace cbt::helper {

// Uses TokenRepository of the filled Repository record.
std::shared_ptr<domain::TokenHelper> NewTokenHelper(const container::Repository& repo);

}  // namespace cbt::helper
