#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/group.hpp"

namespace cbt::service {

// Uses GroupRepository, GroupMemberRepository and DbRepository of the filled record.
std::shared_ptr<domain::GroupService> NewGroupService(const container::Repository& repo);

}  // namespace cbt::service
