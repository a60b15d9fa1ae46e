#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/access_token.hpp"
#include "domain/cache.hpp"

namespace cbt::repository {

// The sessions a delete ends have their entries dropped from `cache`, the general cache.
std::shared_ptr<domain::AccessTokenRepository> NewAccessTokenRepository(component::Db db,
                                                                        std::shared_ptr<domain::CacheRepository> cache);

}  // namespace cbt::repository
