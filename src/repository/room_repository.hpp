/*
 * Declares the factories for the room and room member repositories, each returned as its domain
 * interface.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/room.hpp"

namespace cbt::repository {

std::shared_ptr<domain::RoomRepository> NewRoomRepository(component::Db db);
std::shared_ptr<domain::RoomMemberRepository> NewRoomMemberRepository(component::Db db);

}  // namespace cbt::repository
