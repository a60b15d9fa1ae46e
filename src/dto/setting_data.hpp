#pragma once
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// One setting as the API reads and writes it: the element of every settings answer and of the
// update body.
struct SettingData {
  std::string Code;
  std::string Value;
};
CBT_RECORD(SettingData,
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Value, "value", ""))

}  // namespace cbt::dto
