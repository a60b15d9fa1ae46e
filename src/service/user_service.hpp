#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/auth.hpp"
#include "util/password_hasher.hpp"

namespace cbt::service {

// Uses UserRepository, AccessTokenRepository and CacheGeneralRepository of the filled record.
// Account imports hash on the process-wide executor (util::PasswordHasher::Shared()).
std::shared_ptr<domain::UserService> NewUserService(const container::Repository& repo);
// The same on an executor of the caller's.
std::shared_ptr<domain::UserService> NewUserService(const container::Repository& repo,
                                                    std::shared_ptr<util::PasswordHasher> hasher);

}  // namespace cbt::service
