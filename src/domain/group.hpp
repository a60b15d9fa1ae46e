#pragma once
// Groups: a two-level tree (top-level groups and their sub-groups) that sorts participants, and
// the memberships that put a participant into a group ("groups", "group_members").
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "dto/group_dto.hpp"
#include "dto/response.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct Group {
  std::string Id;        // random UUID v4
  NullString ParentId;   // NULL (or "") for a top-level group
  std::string Name;      // not unique
  NullTime CreatedAt;    // orders every list
  NullTime UpdatedAt;
  bool top_level() const { return !ParentId.valid || ParentId.value.empty(); }
};
CBT_RECORD(Group,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(ParentId, "parent_id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

struct GroupMember {
  std::string Id;  // random UUID v4
  std::string GroupId;
  std::string StudentId;  // pesertas.id
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(GroupMember,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(GroupId, "group_id", ""),
  CBT_FIELD(StudentId, "student_id", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// Lookups of one row give a zero record (empty Id) when there is none; list lookups with an empty
// list match nothing. Failures are thrown as the database reports them; nothing is logged here.
class GroupRepository {
 public:
  virtual ~GroupRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Answers the rows deleted.
  virtual std::int64_t DeleteByIdsTx(const Context& ctx, Tx& tx, const std::vector<std::string>& ids) = 0;
  virtual void DeleteByParentId(const Context& ctx, const std::string& id) = 0;
  virtual void DeleteByParentIdTx(const Context& ctx, Tx& tx, const std::string& id) = 0;
  // Every group, oldest first.
  virtual std::vector<Group> Find(const Context& ctx) = 0;
  virtual Group FindById(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<Group> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The first group of exactly that name.
  virtual Group FindByName(const Context& ctx, const std::string& name) = 0;
  // The direct sub-groups.
  virtual std::vector<Group> FindByParentId(const Context& ctx, const std::string& id) = 0;
  virtual void SaveAll(const Context& ctx, const std::vector<Group>& list) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Group>& list) = 0;
  // Writes the name only; answers the rows changed (0: the group is gone).
  virtual std::int64_t UpdateName(const Context& ctx, const std::string& id, const std::string& name) = 0;
};

class GroupMemberRepository {
 public:
  virtual ~GroupMemberRepository() = default;
  // Rows of those groups (a participant in two of them counts twice).
  virtual std::int64_t CountByGroupId(const Context& ctx, const std::vector<std::string>& groupIds) = 0;
  // Rows of those groups whose participant has a session assignment in the schedule.
  virtual std::int64_t CountByGroupIdInSesi(const Context& ctx, const std::vector<std::string>& groupIds,
                                            const std::string& jadwalId) = 0;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteByGroupIdsTx(const Context& ctx, Tx& tx, const std::vector<std::string>& groupIds) = 0;
  virtual void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual std::vector<GroupMember> Find(const Context& ctx) = 0;
  virtual std::vector<GroupMember> FindByStudentId(const Context& ctx, const std::string& studentId) = 0;
  virtual GroupMember FindByStudentIdAndGroupId(const Context& ctx, const std::string& studentId,
                                                const std::string& groupId) = 0;
  // Memberships of the participants in one group: student id -> membership (one query for many).
  virtual std::vector<GroupMember> FindByStudentIdsAndGroupId(const Context& ctx,
                                                              const std::vector<std::string>& studentIds,
                                                              const std::string& groupId) = 0;
  // One group's rows, newest first; to = rows on the page.
  virtual dto::Pagination<GroupMember> Paginate(const Context& ctx, const dto::QueryGroupMember& q) = 0;
  virtual void SaveAll(const Context& ctx, const std::vector<GroupMember>& list) = 0;
  // Inside the transaction, skipping the rows the unique key (participant, group) refuses; of two
  // rows of one pair (an archive from before the key may hold them) the newest is the one kept.
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<GroupMember>& list) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const GroupMember& m) = 0;
  // The memberships not held yet: one insert (chunked in one transaction when large) whose rows
  // the unique key refuses are skipped, also when another request added them a moment ago. Every
  // insert of memberships sends its rows sorted by the key, so that two adds of overlapping
  // participants queue instead of deadlocking.
  // Answers the rows inserted (group_id and student_id filled). On the pool, or inside `tx`.
  virtual std::vector<GroupMember> SaveNew(const Context& ctx, const std::vector<GroupMember>& list) = 0;
  virtual std::vector<GroupMember> SaveNewTx(const Context& ctx, Tx& tx, const std::vector<GroupMember>& list) = 0;
};

class GroupService {
 public:
  virtual ~GroupService() = default;
  virtual std::vector<dto::GroupData> Select(const Context& ctx) = 0;
  virtual std::vector<dto::GroupDataView1> Index(const Context& ctx) = 0;
  virtual void Store(const Context& ctx, const dto::GroupReq& req) = 0;
  // req.Id names the group; only the name changes.
  virtual void Update(const Context& ctx, const dto::GroupReq& req) = 0;
  // The group, its direct sub-groups when top-level, and all their memberships.
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
};

class GroupMemberService {
 public:
  virtual ~GroupMemberService() = default;
  virtual dto::Pagination<dto::GroupMemberData> Index(const Context& ctx, const dto::QueryGroupMember& q) = 0;
  // The adds answer the exam numbers they passed over (unknown, repeated and, in the imports,
  // current members). All or nothing: a current member refuses the whole request.
  virtual std::vector<dto::SkippedNumber> Store(const Context& ctx, const std::vector<std::string>& noUjian,
                                                const std::string& groupId) = 0;
  virtual void Delete(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Exam numbers (column B) into the one group.
  virtual std::vector<dto::SkippedNumber> StoreFromExcel(const Context& ctx, const std::string& groupId,
                                                         const std::string& path) = 0;
  // Exam numbers (B) each with the name of its sub-group (C).
  virtual std::vector<dto::SkippedNumber> StoreFromPrnExcel(const Context& ctx, const std::string& path) = 0;
};

}  // namespace cbt::domain
