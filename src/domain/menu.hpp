#pragma once
// Administration screens ("menus") and the permission codes each role holds ("role_menus").
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/recent_decodes.hpp"

namespace cbt::domain {

// General-cache key of a role's permission map: this prefix + the role code.
inline constexpr const char* kMenuCachePrefix = "x-menu-";
// General-cache entry present while the maps are not known to match the table (a restore's
// rebuild under way, or one that failed): a map missing then is read from the table at its next
// use instead of being refused. Outside the maps' prefix, so dropping the maps leaves it.
inline constexpr const char* kMenusPendingKey = "x-menus-pending";

// A permission map is a JSON object from permission code to true ("{}" for a role without codes).
using PermissionMap = std::map<std::string, bool>;

inline std::string encode_permission_map(const PermissionMap& m) { return json::to_json(m); }

namespace detail {
// The maps are read at every guarded request but change only when a role's codes are stored, so
// each thread keeps the last few texts it decoded.
struct DecodedMap {
  bool ok = false;
  std::shared_ptr<const PermissionMap> map;
};
inline const DecodedMap& decoded_permission_map(std::string_view text) {
  thread_local util::RecentDecodes<DecodedMap, 4> memo;
  return memo.get(text, [&] {
    PermissionMap m;
    DecodedMap d;
    d.ok = json::bind(text, m);  // leaves the map empty when the text does not decode
    d.map = std::make_shared<const PermissionMap>(std::move(m));
    return d;
  });
}
}  // namespace detail

// nullptr when the text is not an object of booleans. Shared, never copied: every guarded request
// of a role reads the same decoded map.
inline std::shared_ptr<const PermissionMap> decode_permission_map(std::string_view text) {
  const auto& d = detail::decoded_permission_map(text);
  if (!d.ok) return nullptr;
  return d.map;
}
// Whether the code is a key of the stored map (whatever its value); a text that does not decode
// counts as an empty map.
inline bool permission_map_has(std::string_view text, const std::string& code) {
  return detail::decoded_permission_map(text).map->count(code) > 0;
}

struct Menu {
  std::string Code;
  std::string Title;
};
CBT_RECORD(Menu,
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Title, "title", ""))

struct RoleMenu {
  std::string Role;  // role code ("EVAL", ...)
  std::string Menu;  // permission code ("0010B", ...)
};
CBT_RECORD(RoleMenu,
  CBT_FIELD(Role, "role_code", ""),
  CBT_FIELD(Menu, "menu_code", ""))

// The map of a role's rows.
inline PermissionMap permission_map_of(const std::vector<RoleMenu>& rows) {
  PermissionMap m;
  for (const auto& r : rows) m[r.Menu] = true;
  return m;
}

class MenuRepository {
 public:
  virtual ~MenuRepository() = default;
  // Every menu in the table's "order".
  virtual std::vector<Menu> Find(const Context& ctx) = 0;
};

class RoleMenuRepository {
 public:
  virtual ~RoleMenuRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // Every row, by role code ascending.
  virtual std::vector<RoleMenu> Find(const Context& ctx) = 0;
  virtual std::vector<RoleMenu> FindByRole(const Context& ctx, const std::string& role) = 0;
  // The role's rows become `rows` (in their order; an empty list removes them all): one
  // transaction, serialised per role, so two replacements at once end with one of the two sets,
  // never both, and a failure leaves the old rows.
  virtual void Replace(const Context& ctx, const std::string& role, const std::vector<RoleMenu>& rows) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<RoleMenu>& rows) = 0;
};

}  // namespace cbt::domain
