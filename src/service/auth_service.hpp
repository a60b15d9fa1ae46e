#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/auth.hpp"

namespace cbt::service {

// Uses UserRepository, AccessTokenRepository and CacheGeneralRepository of the filled record.
std::shared_ptr<domain::AuthService> NewAuthService(const container::Repository& repo);

}  // namespace cbt::service
