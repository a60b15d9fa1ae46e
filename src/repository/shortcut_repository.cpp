/*
 * Stores, lists and deletes the shortcuts of a user. Each method is a single statement on the
 * caller's context, and both the listing and the delete are bound to a user id.
 */
#include "repository/shortcut_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;

class shortcutRepository : public domain::ShortcutRepository {
 public:
  explicit shortcutRepository(Db db) : db_(std::move(db)) {}

  // Both conditions must hold, so an id that belongs to another user deletes nothing. The caller
  // is not told whether a row went.
  void DeleteByIdAndUserId(const Context& ctx, const std::string& id, const std::string& userId) override {
    db_.on(ctx).exec(Delete("shortcuts").where("id = ?", id).where("user_id = ?", userId));
  }

  std::vector<domain::Shortcut> FindByUserId(const Context& ctx, const std::string& userId) override {
    return db_.on(ctx).list<domain::Shortcut>(
        Select(columns<domain::Shortcut>()).from("shortcuts").where("user_id = ?", userId));
  }

  void Save(const Context& ctx, const domain::Shortcut& shortcut) override {
    db_.on(ctx).exec(Insert("shortcuts").record(shortcut));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::ShortcutRepository> NewShortcutRepository(component::Db db) {
  return std::make_shared<shortcutRepository>(std::move(db));
}

}  // namespace cbt::repository
