#include "repository/role_menu_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::RoleMenu;

constexpr const char* kTable = "role_menus";
constexpr int kRoleLockClass = 21050;  // advisory locks on one role's permission rows

class roleMenuRepository final : public domain::RoleMenuRepository {
 public:
  explicit roleMenuRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(component::Delete(kTable)); }

  std::vector<RoleMenu> Find(const Context& ctx) override {
    // rows of one role keep the order they were stored in (the serial id)
    return db_.on(ctx).list<RoleMenu>(Select(columns<RoleMenu>()).from(kTable).order_by("role_code ASC, id ASC"));
  }

  std::vector<RoleMenu> FindByRole(const Context& ctx, const std::string& role) override {
    return db_.on(ctx).list<RoleMenu>(
        Select(columns<RoleMenu>()).from(kTable).where("role_code = ?", role).order_by("id ASC"));
  }

  void Replace(const Context& ctx, const std::string& role, const std::vector<RoleMenu>& rows) override {
    // Database work alone: the retrying runner.
    db_.transact(ctx, [&](domain::Tx& tx) {
      // A second replacement of the role waits here until the first commits, and its delete then
      // sees what the first stored. Without it the second delete, waiting only on the old rows,
      // would miss the rows the first inserted, and the role would keep both sets.
      db_.on(tx).query(sql("SELECT pg_advisory_xact_lock(?::int, hashtext(?))", kRoleLockClass, role));
      db_.on(tx).exec(component::Delete(kTable).where("role_code = ?", role));
      db_.on(tx).insert_records(kTable, rows);
    });
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<RoleMenu>& rows) override {
    db_.on(tx).insert_records(kTable, rows);
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::RoleMenuRepository> NewRoleMenuRepository(component::Db db) {
  return std::make_shared<roleMenuRepository>(std::move(db));
}

}  // namespace cbt::repository
