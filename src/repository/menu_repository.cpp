#include "repository/menu_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;

class menuRepository final : public domain::MenuRepository {
 public:
  explicit menuRepository(Db db) : db_(std::move(db)) {}

  std::vector<domain::Menu> Find(const Context& ctx) override {
    // code breaks ties so that equal positions still list in a stable order
    return db_.on(ctx).list<domain::Menu>(
        Select(columns<domain::Menu>()).from("menus").order_by("\"order\" ASC, code ASC"));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::MenuRepository> NewMenuRepository(component::Db db) {
  return std::make_shared<menuRepository>(std::move(db));
}

}  // namespace cbt::repository
