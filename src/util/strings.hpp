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

// The byte length of the Unicode white-space character at the start of `s` (TAB LF VT FF CR,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
inline std::size_t LeadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// `s` without Unicode white space at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpaceLength(s)) s.remove_prefix(n);
  while (!s.empty()) {
    std::size_t cut = 0;
    // a white-space character is 1 to 3 bytes long: try each length ending at the last byte
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
      if (LeadingSpaceLength(s.substr(s.size() - len)) == len) {
        cut = len;
        break;
      }
    if (!cut) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace cbt::util
