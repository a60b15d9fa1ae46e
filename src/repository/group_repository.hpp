/*
 * Declares two factories that each take a Db and return a shared domain repository interface.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/group.hpp"

namespace cbt::repository {

std::shared_ptr<domain::GroupRepository> NewGroupRepository(component::Db db);
std::shared_ptr<domain::GroupMemberRepository> NewGroupMemberRepository(component::Db db);

}  // namespace cbt::repository
