#pragma once
// Request and answer records of the rooms and room members.
#include <string>
#include <vector>

#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// A room in the list, and an entry of the correction body.
struct RoomData {
  std::string Id;
  std::string Code;
  std::string Name;
};
CBT_RECORD(RoomData, CBT_FIELD(Id, "id", ""), CBT_FIELD(Code, "code", ""), CBT_FIELD(Name, "name", ""))

// {"rooms": [...]}: the correction of codes and names.
struct RoomUpdateReq {
  std::vector<RoomData> Rooms;
};
CBT_RECORD(RoomUpdateReq, CBT_FIELD(Rooms, "rooms", ""))

// One seat; peserta fills id, name and no_ujian.
struct RoomMemberData {
  std::string Id;
  std::string RoomId;
  std::string EventId;
  PesertaData Peserta;
};
CBT_RECORD(RoomMemberData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(RoomId, "room_id", ""),
  CBT_FIELD(EventId, "event_id", ""),
  CBT_FIELD(Peserta, "peserta", ""))

// The member list's filter; an empty text adds no condition.
struct QueryRoomMember {
  std::string RoomId;
  std::string EventId;
};

}  // namespace cbt::dto
