#pragma once
// Shared pieces of the key getters: the text of a nullable text ("" when null).
#include <string>

#include "util/types.hpp"

namespace cbt::collection::detail {

inline std::string text_of(const std::string& s) { return s; }
inline std::string text_of(const NullString& s) { return s.valid ? s.value : std::string(); }

}  // namespace cbt::collection::detail
