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

// The pieces between the separators, in order, empty ones kept: "" gives [""], "a,,b" three.
inline std::vector<std::string> Split(std::string_view text, char sep = ',') {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto cut = text.find(sep, start);
    if (cut == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, cut - start));
    start = cut + 1;
  }
}

}  // namespace cbt::util
