#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/token.hpp"

namespace cbt::service {

// Uses TokenRepository and the settings copy (TOKEN_EXPIRED).
std::shared_ptr<domain::TokenService> NewTokenService(const container::Repository& repo, const container::Helper& helper);

}  // namespace cbt::service
