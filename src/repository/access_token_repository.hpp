#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/access_token.hpp"

namespace cbt::repository {

std::shared_ptr<domain::AccessTokenRepository> NewAccessTokenRepository(component::Db db);

}  // namespace cbt::repository
