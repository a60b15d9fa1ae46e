/*
 * Serves the menu list as code and title pairs, read from the repository on each call and kept in
 * its order.
 */
#include "service/menu_service.hpp"

#include "domain/menu.hpp"

namespace cbt::service {
namespace {

class menuService final : public domain::MenuService {
 public:
  explicit menuService(const container::Repository& repo) : menus_(repo.MenuRepository) {}

  std::vector<dto::MenuData> Index(const Context& ctx) override {
    std::vector<dto::MenuData> out;
    // The strings are moved out, as the rows are not read again after this loop.
    for (auto& m : menus_->Find(ctx)) out.push_back({std::move(m.Code), std::move(m.Title)});
    return out;
  }

 private:
  std::shared_ptr<domain::MenuRepository> menus_;
};

}  // namespace

std::shared_ptr<domain::MenuService> NewMenuService(const container::Repository& repo) {
  return std::make_shared<menuService>(repo);
}

}  // namespace cbt::service
