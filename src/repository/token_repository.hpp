/*
 * Declares the factory that puts a TokenRepository on a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/token.hpp"

namespace cbt::repository {

std::shared_ptr<domain::TokenRepository> NewTokenRepository(component::Db db);

}  // namespace cbt::repository
