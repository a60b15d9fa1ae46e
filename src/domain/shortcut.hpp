#pragma once
// Dashboard shortcuts: every administrator's private list of links into the administrators'
// application. Every operation acts for the calling administrator only.
#include <string>
#include <vector>

#include "dto/shortcut_data.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// The storage folder of shortcut icons.
inline constexpr const char* kShortcutIconFolder = "shortcut-icons";

// A row of "shortcuts".
struct Shortcut {
  std::string Id;  // ULID
  std::string UserId;
  std::string Name;
  std::string Destination;  // kept as the client sent it
  NullString Icon;          // storage path under "shortcut-icons"; null without icon
};
CBT_RECORD(Shortcut,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(UserId, "user_id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Destination, "destination", ""),
  CBT_FIELD(Icon, "icon", ""))

class ShortcutRepository {
 public:
  virtual ~ShortcutRepository() = default;
  // Deletes the shortcut only when it belongs to the user; nothing matching is no error.
  virtual void DeleteByIdAndUserId(const Context& ctx, const std::string& id, const std::string& userId) = 0;
  virtual std::vector<Shortcut> FindByUserId(const Context& ctx, const std::string& userId) = 0;
  virtual void Save(const Context& ctx, const Shortcut& shortcut) = 0;
};

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  virtual void Create(const Context& ctx, const dto::ShortcutRequest& req) = 0;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<dto::ShortcutData> Index(const Context& ctx) = 0;
};

}  // namespace cbt::domain
