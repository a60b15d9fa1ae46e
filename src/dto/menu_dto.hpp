#pragma once
// Answer and request records of the menus and the role permissions.
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

struct MenuData {
  std::string Code;
  std::string Title;
};
CBT_RECORD(MenuData,
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Title, "title", ""))

// One role and its permission codes: an element of the role list, and the body that replaces a
// role's codes.
struct RoleMenuData {
  std::string Code;
  std::vector<std::string> Menus;
};
CBT_RECORD(RoleMenuData,
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Menus, "menus", ""))

}  // namespace cbt::dto
