#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/room.hpp"

namespace cbt::service {

// Uses RoomRepository, RoomMemberRepository, PesertaRepository, EventRepository and DbRepository of
// the filled record.
std::shared_ptr<domain::RoomService> NewRoomService(const container::Repository& repo);

}  // namespace cbt::service
