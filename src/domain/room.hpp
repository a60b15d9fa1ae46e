#pragma once
// Rooms and the seating of participants per exam event ("rooms", "room_members").
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "dto/room_dto.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct Room {
  std::string Id;  // random UUID v4
  std::string Code;  // not unique; the import finds rooms by it
  std::string Name;
};
CBT_RECORD(Room, CBT_FIELD(Id, "id", ""), CBT_FIELD(Code, "code", ""), CBT_FIELD(Name, "name", ""))

// One participant seated in one room for one exam event.
struct RoomMember {
  std::string Id;  // random UUID v4
  std::string EventId;
  std::string RoomId;
  std::string StudentId;
  NullTime CreatedAt;
};
CBT_RECORD(RoomMember,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(EventId, "event_id", ""),
  CBT_FIELD(RoomId, "room_id", ""),
  CBT_FIELD(StudentId, "student_id", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

// Lookups of one row give a zero record (empty Id) when there is none; list lookups with an empty
// list match nothing. Failures are thrown as the database reports them; nothing is logged here.
class RoomRepository {
 public:
  virtual ~RoomRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // Every room by name.
  virtual std::vector<Room> Find(const Context& ctx) = 0;
  virtual Room FindByCode(const Context& ctx, const std::string& code) = 0;
  virtual std::vector<Room> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) = 0;
  virtual Room FindById(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<Room> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void Save(const Context& ctx, const Room& r) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Room>& list) = 0;
  // Writes code and name only, inside the transaction; answers the rows changed (0: no such room).
  virtual std::int64_t UpdateCodeNameTx(const Context& ctx, Tx& tx, const std::string& id, const std::string& code,
                                        const std::string& name) = 0;
};

class RoomMemberRepository {
 public:
  virtual ~RoomMemberRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual std::vector<RoomMember> Find(const Context& ctx, const dto::QueryRoomMember& q) = 0;
  // The event's seats of those participants (the exam cards' room lookup).
  virtual std::vector<RoomMember> FindByEventAndStudentIds(const Context& ctx, const std::string& eventId,
                                                           const std::vector<std::string>& studentIds) = 0;
  // Holds the seating of one event until the transaction ends: imports of one event run one after
  // the other.
  virtual void LockEventTx(const Context& ctx, Tx& tx, const std::string& eventId) = 0;
  virtual void DeleteByEventAndStudentIdsTx(const Context& ctx, Tx& tx, const std::string& eventId,
                                            const std::vector<std::string>& studentIds) = 0;
  // Every row in one transaction, in statements under the parameter limit.
  virtual void SaveAll(const Context& ctx, const std::vector<RoomMember>& list) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<RoomMember>& list) = 0;
};

class RoomService {
 public:
  virtual ~RoomService() = default;
  virtual std::vector<dto::RoomData> Index(const Context& ctx) = 0;
  virtual std::vector<dto::RoomMemberData> Members(const Context& ctx, const dto::QueryRoomMember& q) = 0;
  // Rooms and seats of one event from the workbook at `path`. A participant has one seat per
  // event: a seat read here replaces the one he held in the event. Answers the exam numbers passed
  // over (unknown, repeated: the number's last row counts).
  virtual std::vector<dto::SkippedNumber> StoreFromExcel(const Context& ctx, const std::string& eventId,
                                                         const std::string& path) = 0;
  virtual void Update(const Context& ctx, const std::vector<dto::RoomData>& rooms) = 0;
  virtual void Delete(const Context& ctx, const std::vector<std::string>& ids) = 0;
};

}  // namespace cbt::domain
