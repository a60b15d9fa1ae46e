/*
 * Stores and reads rooms and their members through two independent repositories, one for each
 * table. Reads start from a base() select that names the columns and the table, and each finder
 * adds its own conditions. Methods ending in Tx run on the caller's transaction, the others on the
 * context. To reseat an event, a caller takes LockEventTx first, then deletes the old rows and
 * inserts the new ones in that same transaction.
 */
#include "repository/room_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Room;
using domain::RoomMember;

constexpr const char* kRooms = "rooms";
constexpr const char* kMembers = "room_members";
// First half of a two-part advisory key, the second being the hash of the event id. The number has
// to differ from the classes used for other locks, or unrelated work whose hashes match would wait
// on each other.
constexpr int kSeatingLockClass = 60106;  // advisory locks on one event's seating

class roomRepository final : public domain::RoomRepository {
 public:
  explicit roomRepository(Db db) : db_(std::move(db)) {}

  // Has no condition, so every room goes; a rollback of `tx` brings them back.
  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kRooms)); }

  std::vector<Room> Find(const Context& ctx) override { return db_.on(ctx).list<Room>(base().order_by("name ASC")); }

  // The result of the lookup is not passed on: an unknown code shows only in the fields of the
  // Room returned. FindById works the same way.
  Room FindByCode(const Context& ctx, const std::string& code) override {
    Room r;
    db_.on(ctx).first(base().where("code = ?", code).limit(1), r);
    return r;
  }

  // No order is set and an unknown code simply yields no row, so match the result to `codes` by
  // the code in each row, not by position. The same holds for FindByIds.
  std::vector<Room> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) override {
    return db_.on(ctx).list<Room>(base().where_in("code", codes));
  }

  Room FindById(const Context& ctx, const std::string& id) override {
    Room r;
    db_.on(ctx).first(base().where("id = ?", id).limit(1), r);
    return r;
  }

  std::vector<Room> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Room>(base().where_in("id", ids));
  }

  void Save(const Context& ctx, const Room& r) override { db_.on(ctx).exec(Insert(kRooms).record(r)); }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Room>& list) override {
    db_.on(tx).insert_records(kRooms, list);
  }

  // Returns the count of rows changed, so 0 means that no room has this id. Other columns keep
  // their values.
  std::int64_t UpdateCodeNameTx(const Context&, domain::Tx& tx, const std::string& id, const std::string& code,
                                const std::string& name) override {
    return db_.on(tx).exec(component::Update(kRooms).set("code", code).set("name", name).where("id = ?", id));
  }

 private:
  // Returns a fresh Select by value, so conditions added by one finder never reach another.
  static Select base() {
    Select s(columns<Room>());
    s.from(kRooms);
    return s;
  }
  Db db_;
};

class roomMemberRepository final : public domain::RoomMemberRepository {
 public:
  explicit roomMemberRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kMembers)); }

  void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    db_.on(ctx).exec(Delete(kMembers).where_in("id", ids));
  }

  // An empty field of `q` adds no condition. With RoomId "r1" and EventId "" the query filters on
  // the room alone; with both empty it returns the whole table.
  std::vector<RoomMember> Find(const Context& ctx, const dto::QueryRoomMember& q) override {
    Select s = base();
    if (!q.RoomId.empty()) s.where("room_id = ?", q.RoomId);
    if (!q.EventId.empty()) s.where("event_id = ?", q.EventId);
    return db_.on(ctx).list<RoomMember>(s);
  }

  std::vector<RoomMember> FindByEventAndStudentIds(const Context& ctx, const std::string& eventId,
                                                   const std::vector<std::string>& studentIds) override {
    return db_.on(ctx).list<RoomMember>(base().where("event_id = ?", eventId).where_in("student_id", studentIds));
  }

  // Waits until no other transaction holds this event's lock, then keeps it until `tx` commits or
  // rolls back; there is no unlock call. It holds back only code that takes the same lock, and the
  // deletes and inserts here do not take it themselves, so call it before them. Two event ids with
  // the same hash merely wait for each other.
  void LockEventTx(const Context&, domain::Tx& tx, const std::string& eventId) override {
    db_.on(tx).query(sql("SELECT pg_advisory_xact_lock(?::int, hashtext(?))", kSeatingLockClass, eventId));
  }

  // Both conditions apply, so the seats these students have in other events stay.
  void DeleteByEventAndStudentIdsTx(const Context&, domain::Tx& tx, const std::string& eventId,
                                    const std::vector<std::string>& studentIds) override {
    db_.on(tx).exec(Delete(kMembers).where("event_id = ?", eventId).where_in("student_id", studentIds));
  }

  void SaveAll(const Context& ctx, const std::vector<RoomMember>& list) override {
    db_.on(ctx).insert_records(kMembers, list);
  }

  // Joins the caller's transaction, so the new seats and the removal of the old ones become
  // visible together.
  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<RoomMember>& list) override {
    db_.on(tx).insert_records(kMembers, list);
  }

 private:
  static Select base() {
    Select s(columns<RoomMember>());
    s.from(kMembers);
    return s;
  }
  Db db_;
};

}  // namespace

std::shared_ptr<domain::RoomRepository> NewRoomRepository(component::Db db) {
  return std::make_shared<roomRepository>(std::move(db));
}

std::shared_ptr<domain::RoomMemberRepository> NewRoomMemberRepository(component::Db db) {
  return std::make_shared<roomMemberRepository>(std::move(db));
}

}  // namespace cbt::repository
