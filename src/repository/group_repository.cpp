/*
 * Holds two repositories: one for groups, which form a tree through parent_id, and one for the
 * memberships that tie students to groups. Each keeps its own Db handle and does not call the
 * other, so work on both tables needs one Tx passed to both. Bulk inserts of members go through
 * kMemberKey, which knows the student and group pair that must be unique.
 */
#include "repository/group_repository.hpp"

#include "repository/insert_new.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Group;
using domain::GroupMember;

constexpr const char* kGroups = "groups";
constexpr const char* kMembers = "group_members";
// One membership per participant and group.
constexpr UniqueKey<GroupMember, &GroupMember::StudentId, &GroupMember::GroupId> kMemberKey{kMembers};

class groupRepository final : public domain::GroupRepository {
 public:
  explicit groupRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kGroups)); }

  void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    db_.on(ctx).exec(Delete(kGroups).where_in("id", ids));
  }

  // Returns the number of groups removed, which can be lower than ids.size() when some ids do not
  // exist.
  std::int64_t DeleteByIdsTx(const Context&, domain::Tx& tx, const std::vector<std::string>& ids) override {
    return db_.on(tx).exec(Delete(kGroups).where_in("id", ids));
  }

  // Matches direct children only: a grandchild carries its own parent's id, so deeper levels need
  // a call for each parent. The group itself is not matched either.
  void DeleteByParentId(const Context& ctx, const std::string& id) override {
    db_.on(ctx).exec(Delete(kGroups).where("parent_id = ?", id));
  }

  void DeleteByParentIdTx(const Context&, domain::Tx& tx, const std::string& id) override {
    db_.on(tx).exec(Delete(kGroups).where("parent_id = ?", id));
  }

  std::vector<Group> Find(const Context& ctx) override {
    return db_.on(ctx).list<Group>(base().order_by("created_at ASC"));
  }

  Group FindById(const Context& ctx, const std::string& id) override {
    Group g;
    db_.on(ctx).first(base().where("id = ?", id).limit(1), g);
    return g;
  }

  std::vector<Group> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Group>(base().where_in("id", ids));
  }

  Group FindByName(const Context& ctx, const std::string& name) override {
    Group g;
    db_.on(ctx).first(base().where("name = ?", name).limit(1), g);
    return g;
  }

  // Goes one level down; walking a whole subtree means calling it again for each group found.
  std::vector<Group> FindByParentId(const Context& ctx, const std::string& id) override {
    return db_.on(ctx).list<Group>(base().where("parent_id = ?", id));
  }

  void SaveAll(const Context& ctx, const std::vector<Group>& list) override {
    db_.on(ctx).insert_records(kGroups, list);
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Group>& list) override {
    db_.on(tx).insert_records(kGroups, list);
  }

  std::int64_t UpdateName(const Context& ctx, const std::string& id, const std::string& name) override {
    return db_.on(ctx).exec(component::Update(kGroups).set("name", name).where("id = ?", id));
  }

 private:
  static Select base() {
    Select s(columns<Group>());
    s.from(kGroups);
    return s;
  }
  Db db_;
};

class groupMemberRepository final : public domain::GroupMemberRepository {
 public:
  explicit groupMemberRepository(Db db) : db_(std::move(db)) {}

  // Counts memberships, not students: a student in two of the given groups counts twice.
  std::int64_t CountByGroupId(const Context& ctx, const std::vector<std::string>& groupIds) override {
    Select s;
    s.column("count(*)").from(kMembers).where_in("group_id", groupIds);
    return db_.on(ctx).scalar<std::int64_t>(s).value_or(0);
  }

  std::int64_t CountByGroupIdInSesi(const Context& ctx, const std::vector<std::string>& groupIds,
                                    const std::string& jadwalId) override {
    Select s;
    // The join keeps memberships whose student has a row in sesi_schedules for this schedule. Each
    // matching pair counts: one student in two of the groups with one session row adds 2. The
    // schedule id sits in the join condition, so its value is bound there, ahead of the group ids.
    s.column("count(*)")
        .from(kMembers)
        .join("JOIN sesi_schedules ON group_members.student_id = sesi_schedules.student_id "
              "AND sesi_schedules.jadwal_id = ?",
              jadwalId)
        .where_in("group_members.group_id", groupIds);
    return db_.on(ctx).scalar<std::int64_t>(s).value_or(0);
  }

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kMembers)); }

  void DeleteByGroupIdsTx(const Context&, domain::Tx& tx, const std::vector<std::string>& groupIds) override {
    db_.on(tx).exec(Delete(kMembers).where_in("group_id", groupIds));
  }

  void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    db_.on(ctx).exec(Delete(kMembers).where_in("id", ids));
  }

  std::vector<GroupMember> Find(const Context& ctx) override { return db_.on(ctx).list<GroupMember>(base()); }

  std::vector<GroupMember> FindByStudentId(const Context& ctx, const std::string& studentId) override {
    return db_.on(ctx).list<GroupMember>(base().where("student_id = ?", studentId));
  }

  // The pair is unique, so at most one row can match.
  GroupMember FindByStudentIdAndGroupId(const Context& ctx, const std::string& studentId,
                                        const std::string& groupId) override {
    GroupMember m;
    db_.on(ctx).first(base().where("student_id = ?", studentId).where("group_id = ?", groupId).limit(1), m);
    return m;
  }

  std::vector<GroupMember> FindByStudentIdsAndGroupId(const Context& ctx, const std::vector<std::string>& studentIds,
                                                      const std::string& groupId) override {
    return db_.on(ctx).list<GroupMember>(base().where_in("student_id", studentIds).where("group_id = ?", groupId));
  }

  dto::Pagination<GroupMember> Paginate(const Context& ctx, const dto::QueryGroupMember& q) override {
    auto rows = db_.on(ctx).list<GroupMember>(
        base().where("group_id = ?", q.GroupId).order_by("created_at DESC").limit(q.PerPage).offset(q.offset()));
    Select count;
    // Repeats the page query's group condition without limit or offset; the two conditions must
    // stay the same or the total will not fit the pages.
    count.column("count(*)").from(kMembers).where("group_id = ?", q.GroupId);
    const auto total = db_.on(ctx).scalar<std::int64_t>(count).value_or(0);
    auto out = dto::Pagination<GroupMember>::make(q, total, std::move(rows));
    // Holds the number of rows on this page: with 23 members and 10 per page, the third page gives
    // 3. rows was moved into out, so the size is taken from there.
    out.To = static_cast<std::int64_t>(out.Data.size());
    return out;
  }

  void SaveAll(const Context& ctx, const std::vector<GroupMember>& list) override {
    // The last argument goes with the handle: false here, true in SaveAllTx, where the insert is
    // part of the caller's transaction.
    kMemberKey.insert_all(db_.on(ctx), list, false);
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<GroupMember>& list) override {
    kMemberKey.insert_all(db_.on(tx), list, true);
  }

  // Hands over db_ itself with a null transaction, where SaveAll passes a ready handle. The column
  // text names the same pair as kMemberKey, so a change to the key has to be made in both places.
  std::vector<GroupMember> SaveNew(const Context& ctx, const std::vector<GroupMember>& list) override {
    return kMemberKey.insert_new(db_, ctx, nullptr, list, "group_id, student_id");
  }

  // Differs from SaveNew in passing &tx, which puts the insert into the caller's transaction. Here
  // the Context is passed on as well, unlike in the other Tx methods of this class.
  std::vector<GroupMember> SaveNewTx(const Context& ctx, domain::Tx& tx, const std::vector<GroupMember>& list) override {
    return kMemberKey.insert_new(db_, ctx, &tx, list, "group_id, student_id");
  }

  // Inserts directly, without kMemberKey, so a pair that already exists is left to the database's
  // own constraint handling.
  void SaveTx(const Context&, domain::Tx& tx, const GroupMember& m) override {
    db_.on(tx).exec(Insert(kMembers).record(m));
  }

 private:
  // Lists the mapped columns explicitly, so rows fit GroupMember whatever the order of columns in
  // the table.
  static Select base() {
    Select s(columns<GroupMember>());
    s.from(kMembers);
    return s;
  }
  Db db_;
};

}  // namespace

std::shared_ptr<domain::GroupRepository> NewGroupRepository(component::Db db) {
  return std::make_shared<groupRepository>(std::move(db));
}

// Built apart from the group repository: a caller that needs both calls both factories, and may
// pass each a copy of the same Db.
std::shared_ptr<domain::GroupMemberRepository> NewGroupMemberRepository(component::Db db) {
  return std::make_shared<groupMemberRepository>(std::move(db));
}

}  // namespace cbt::repository
