#pragma once
// Request and answer records of the groups and their memberships.
#include <optional>
#include <string>
#include <vector>

#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// A group in the select list, and a sub-group in the tree.
struct GroupData {
  std::string Id;
  std::string Name;
};
CBT_RECORD(GroupData, CBT_FIELD(Id, "id", ""), CBT_FIELD(Name, "name", ""))

// A top-level group of the tree with its sub-groups.
struct GroupDataView1 {
  std::string Id;
  std::string Name;
  std::vector<GroupData> Child;
};
CBT_RECORD(GroupDataView1, CBT_FIELD(Id, "id", ""), CBT_FIELD(Name, "name", ""), CBT_FIELD(Child, "child", ""))

// Body of creation and renaming; Id is never bound (on renaming the path's id).
struct GroupReq {
  std::string Id;
  std::string Name;
  std::string ParentId;
  std::vector<std::string> Children;
};
CBT_RECORD(GroupReq,
  CBT_FIELD(Name, "name", "required"),
  CBT_FIELD(ParentId, "parent_id", ""),
  CBT_FIELD(Children, "children", ""))

// The member list's query; SortBy and SortDirection are not read.
struct QueryGroupMember : PaginationReq {
  std::string GroupId;
};

// Adding by exam numbers. NoUjian must be present (an empty list passes).
struct CreateGroupMemberReq {
  std::optional<std::vector<std::string>> NoUjian;
  std::string GroupId;
};
CBT_RECORD(CreateGroupMemberReq,
  CBT_FIELD(NoUjian, "no_ujian", "required"),
  CBT_FIELD(GroupId, "group_id", "required,uuid4"))

// One row of the member list; peserta fills id, name and no_ujian.
struct GroupMemberData {
  std::string Id;
  std::string GroupId;
  PesertaData Peserta;
};
CBT_RECORD(GroupMemberData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(GroupId, "group_id", ""),
  CBT_FIELD(Peserta, "peserta", ""))

// {"id": [...]}: removal of memberships.
struct GroupMemberIdsReq {
  std::vector<std::string> Id;
};
CBT_RECORD(GroupMemberIdsReq, CBT_FIELD(Id, "id", ""))

}  // namespace cbt::dto
