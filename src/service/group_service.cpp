/*
 * Keeps a two-level tree of groups, in which a top-level group has no parent and a sub-group
 * carries its parent's id. Reading gives either a flat list or the tree, assembled in memory from
 * one query. Deleting a group also removes its sub-groups and the memberships of all of them in
 * one transaction.
 */
#include "service/group_service.hpp"

#include <map>

#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Group;

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

Group new_group(std::string name, NullString parent) {
  Group g;
  g.Id = util::NewUUID();
  g.ParentId = std::move(parent);
  g.Name = std::move(name);
  g.CreatedAt = now();
  return g;
}

class groupService final : public domain::GroupService {
 public:
  explicit groupService(const container::Repository& repo)
      : groups_(repo.GroupRepository), members_(repo.GroupMemberRepository), db_(repo.DbRepository) {}

  // Lists top-level groups and sub-groups alike, without telling them apart. There is no catch
  // here as there is in Index.
  std::vector<dto::GroupData> Select(const Context& ctx) override {
    const auto rows = hai::Logged(ctx, "[ID:201221-6-587023]", [&] { return groups_->Find(ctx); });
    std::vector<dto::GroupData> out;
    out.reserve(rows.size());
    for (const auto& g : rows) out.push_back({g.Id, g.Name});
    return out;
  }

  std::vector<dto::GroupDataView1> Index(const Context& ctx) override {
    std::vector<Group> rows;
    try {
      rows = groups_->Find(ctx);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201209-1-379023]", e.what());  // the tree is then empty
    }
    // These pointers lead into rows, which therefore must not change until the tree is built.
    std::vector<const Group*> tops;
    std::map<std::string, std::vector<dto::GroupData>> children;
    for (const auto& g : rows) {
      if (g.top_level())
        tops.push_back(&g);
      else
        children[g.ParentId.value].push_back({g.Id, g.Name});
    }
    // Only top-level groups start an entry, so a sub-group whose parent is not among the rows does
    // not appear. Both levels keep the order in which the rows were read.
    std::vector<dto::GroupDataView1> out;
    out.reserve(tops.size());
    for (const auto* g : tops) {
      dto::GroupDataView1 v{g->Id, g->Name, {}};
      if (auto it = children.find(g->Id); it != children.end()) v.Child = std::move(it->second);
      out.push_back(std::move(v));
    }
    return out;
  }

  // With a parent id, one sub-group is made and the request's children are ignored. Without one, a
  // top-level group is made together with its children: a name with two children gives three rows,
  // saved in one call.
  void Store(const Context& ctx, const dto::GroupReq& req) override {
    std::vector<Group> rows;
    if (!req.ParentId.empty()) {
      rows.push_back(new_group(req.Name, NullString(req.ParentId)));
    } else {
      rows.push_back(new_group(req.Name, NullString{}));
      // A copy, not a reference: the push_back calls below may move the vector's elements to new
      // storage.
      const std::string parent = rows.front().Id;
      for (const auto& child : req.Children) rows.push_back(new_group(child, NullString(parent)));
    }
    hai::Logged(ctx, "[ID:201210-1-029023]", [&] { groups_->SaveAll(ctx, rows); });
  }

  // Only the name changes: parent, times and sub-groups stay as they are at the moment of the write.
  void Update(const Context& ctx, const dto::GroupReq& req) override {
    // The number of changed rows stands in for a separate existence check; zero is reported as not
    // found.
    const auto changed =
        hai::Logged(ctx, "[ID:201010-1-565123]", [&] { return groups_->UpdateName(ctx, req.Id, req.Name); });
    if (changed == 0) throw domain::ErrDataNotFound;
  }

  void Delete(const Context& ctx, const std::string& id) override {
    const Group g = hai::Logged(ctx, "[ID:201010-1-285123]", [&] { return groups_->FindById(ctx, id); });
    if (g.Id.empty()) throw domain::ErrDataNotFound;
    domain::Tx tx = db_->Begin(ctx);
    // For a top-level group with two sub-groups this grows to three ids; for a sub-group it stays
    // at one.
    std::vector<std::string> ids{g.Id};
    if (g.top_level()) {
      const auto subs = hai::Logged(ctx, "[ID:201010-1-405123]", [&] { return groups_->FindByParentId(ctx, g.Id); });
      for (const auto& s : subs) ids.push_back(s.Id);
    }
    const auto deleted = hai::Logged(ctx, "[ID:201010-1-365123]", [&] { return groups_->DeleteByIdsTx(ctx, tx, ids); });
    // Deleted by another request since it was read: nothing of this one is left to do.
    if (deleted == 0) throw domain::ErrDataNotFound;
    hai::Logged(ctx, "[ID:201010-1-415123]", [&] { members_->DeleteByGroupIdsTx(ctx, tx, ids); });
    // Must come last: an exception from any step above leaves without committing, so groups and
    // memberships go together or not at all.
    tx.Commit();
  }

 private:
  std::shared_ptr<domain::GroupRepository> groups_;
  std::shared_ptr<domain::GroupMemberRepository> members_;
  std::shared_ptr<domain::DbRepository> db_;
};

}  // namespace

std::shared_ptr<domain::GroupService> NewGroupService(const container::Repository& repo) {
  return std::make_shared<groupService>(repo);
}

}  // namespace cbt::service
