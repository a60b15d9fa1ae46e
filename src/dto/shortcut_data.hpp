#pragma once
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// The body of a new shortcut; Icon64 is an image as a data URL, empty for no icon.
struct ShortcutRequest {
  std::string Name;
  std::string Destination;
  std::string Icon64;
};
CBT_RECORD(ShortcutRequest,
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Destination, "destination", ""),
  CBT_FIELD(Icon64, "icon64", ""))

// A shortcut as listed: Icon is the icon's public URL, "" without icon.
struct ShortcutData {
  std::string Id;
  std::string Name;
  std::string Destination;
  std::string Icon;
};
CBT_RECORD(ShortcutData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Destination, "destination", ""),
  CBT_FIELD(Icon, "icon", ""))

}  // namespace cbt::dto
