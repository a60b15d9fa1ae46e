/*
 * Declares the factory that puts a UserRepository on a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/user.hpp"

namespace cbt::repository {

std::shared_ptr<domain::UserRepository> NewUserRepository(component::Db db);

}  // namespace cbt::repository
