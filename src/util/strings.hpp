#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace cbt::util {

// The parts with `sep` between them ("a,b,c"); "" for no parts.
inline std::string Join(const std::vector<std::string>& parts, std::string_view sep = ",") {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace cbt::util
