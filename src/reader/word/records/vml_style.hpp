#pragma once
// A VML shape's style attribute ("position:absolute;width:40pt;rotation:90;flip:x") read as its
// declarations, in order: the name trimmed of spaces, the value as written.
#include <string_view>

namespace cbt::reader::word::records {

template <class Fn>
void ForEachVmlStyleDeclaration(std::string_view style, Fn&& fn) {
  while (!style.empty()) {
    const auto semi = style.find(';');
    const std::string_view decl = style.substr(0, semi);
    style.remove_prefix(semi == std::string_view::npos ? style.size() : semi + 1);
    const auto colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = decl.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    fn(name, decl.substr(colon + 1));
  }
}

}  // namespace cbt::reader::word::records
