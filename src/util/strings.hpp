#pragma once
#include <charconv>
#include <cstdint>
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

// The text as gumbo may be given it: gumbo 0.10 fails an assertion, and so aborts the process, on
// a CDATA section followed by text at an integration point inside a table
// ("<table><svg><desc><![CDATA[x]]>y"). Each "<![CDATA[" becomes "<!-[CDATA[", the comment up to
// ">" that a browser reads outside svg and math; `scratch` holds the copy when one is needed.
inline std::string_view WithoutCDataSections(std::string_view text, std::string& scratch) {
  constexpr std::string_view kOpen = "<![CDATA[";
  auto at = text.find(kOpen);
  if (at == std::string_view::npos) return text;
  scratch.assign(text);
  for (; at != std::string::npos; at = scratch.find(kOpen, at)) scratch[at + 2] = '-';
  return scratch;
}

// ASCII letters compared without case, every other byte as it is: header names, media types,
// sheet names and keywords, the same in every locale.
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool IEqualsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}
// `s` with its ASCII letters in lower case.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Appends the UTF-8 bytes of code point cp (at most U+10FFFF; the caller has replaced anything else).
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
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

// A decimal integer with an optional sign; 0 for anything else (empty, other characters, overflow).
inline std::int64_t ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  std::int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return out;
}

// The length in bytes of the white-space character that starts (front) or ends (back) s, 0 when
// there is none. White space: TAB LF VT FF CR space U+0085 U+00A0 U+1680 U+2000-U+200A U+2028
// U+2029 U+202F U+205F U+3000, in UTF-8.
inline std::size_t SpaceAt(std::string_view s, bool front) {
  auto is_space = [](char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view u = front ? s.substr(0, n) : s.substr(s.size() - n);
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(u[i]); };
    char32_t c;
    if (n == 1 && b(0) < 0x80)
      c = b(0);
    else if (n == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
      c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    else if (n == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
      c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    else
      continue;
    return is_space(c) ? n : 0;
  }
  return 0;
}

// `s` without white space at both ends (see SpaceAt).
inline std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s, true)) s.remove_prefix(n);
  while (std::size_t n = SpaceAt(s, false)) s.remove_suffix(n);
  return s;
}

}  // namespace cbt::util
