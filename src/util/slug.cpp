#include "util/slug.hpp"

#include <cstdint>

namespace cbt::slug {
namespace {

// ASCII spellings of U+00A0..U+017F; an empty entry is no letter and becomes a separator.
constexpr const char* kLatin[] = {
    "", "", "", "", "", "", "", "",  // U+00A0
    "", "(c)", "a", "", "", "", "(r)", "",  // U+00A8
    "", "", "2", "3", "", "u", "", "",  // U+00B0
    "", "1", "o", "", " 1/4", " 1/2", " 3/4", "",  // U+00B8
    "A", "A", "A", "A", "A", "A", "AE", "C",  // U+00C0
    "E", "E", "E", "E", "I", "I", "I", "I",  // U+00C8
    "D", "N", "O", "O", "O", "O", "O", "x",  // U+00D0
    "O", "U", "U", "U", "U", "Y", "TH", "ss",  // U+00D8
    "a", "a", "a", "a", "a", "a", "ae", "c",  // U+00E0
    "e", "e", "e", "e", "i", "i", "i", "i",  // U+00E8
    "d", "n", "o", "o", "o", "o", "o", "/",  // U+00F0
    "o", "u", "u", "u", "u", "y", "th", "y",  // U+00F8
    "A", "a", "A", "a", "A", "a", "C", "c",  // U+0100
    "C", "c", "C", "c", "C", "c", "D", "d",  // U+0108
    "D", "d", "E", "e", "E", "e", "E", "e",  // U+0110
    "E", "e", "E", "e", "G", "g", "G", "g",  // U+0118
    "G", "g", "G", "g", "H", "h", "H", "h",  // U+0120
    "I", "i", "I", "i", "I", "i", "I", "i",  // U+0128
    "I", "i", "IJ", "ij", "J", "j", "K", "k",  // U+0130
    "q", "L", "l", "L", "l", "L", "l", "L",  // U+0138
    "l", "L", "l", "N", "n", "N", "n", "N",  // U+0140
    "n", "'n", "NG", "ng", "O", "o", "O", "o",  // U+0148
    "O", "o", "OE", "oe", "R", "r", "R", "r",  // U+0150
    "R", "r", "S", "s", "S", "s", "S", "s",  // U+0158
    "S", "s", "T", "t", "T", "t", "T", "t",  // U+0160
    "U", "u", "U", "u", "U", "u", "U", "u",  // U+0168
    "U", "u", "U", "u", "W", "w", "Y", "y",  // U+0170
    "Y", "Z", "z", "Z", "z", "Z", "z", "s",  // U+0178
};
constexpr char32_t kLatinFirst = 0xA0;
constexpr char32_t kLatinLast = 0x17F;

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[i] and advances i; a malformed byte yields kInvalid and is
// skipped alone.
char32_t next(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (b >= 0xF5) len = 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return kInvalid;
  }
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool keep(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string make(std::string_view text, const Options& opt) {
  // The ASCII spelling, before lower-casing and separator folding.
  std::string ascii;
  ascii.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next(text, i);
    if (opt.punctuation) {
      if (cp == '"' || cp == '\'' || cp == 0x2019) continue;
      if (cp >= 0x2012 && cp <= 0x2015) cp = '-';
    }
    if (cp == '&') {
      ascii += "and";
    } else if (cp == '@') {
      ascii += "at";
    } else if (cp < 0x80) {
      ascii += blank(cp) ? ' ' : static_cast<char>(cp);
    } else if (cp >= kLatinFirst && cp <= kLatinLast && *kLatin[cp - kLatinFirst]) {
      ascii += kLatin[cp - kLatinFirst];
    } else {
      ascii += ' ';  // no ASCII spelling: a separator
    }
  }

  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!keep(c)) c = '-';
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c;
  }
  std::size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of("-_");
  return out.substr(b, e - b + 1);
}

}  // namespace cbt::slug
