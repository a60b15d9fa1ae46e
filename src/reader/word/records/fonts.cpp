// The symbol fonts' tables looked up.
#include "reader/word/records/fonts.hpp"

#include <algorithm>
#include <cstdio>

#include "util/strings.hpp"

namespace cbt::reader::word::records::fonts {
namespace {

#include "reader/word/records/symbol_fonts.inc"

// Folds only A-Z, whatever the locale; other bytes must match exactly. The sizes are compared
// first because std::equal reads as many characters of `b` as `a` has.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

}  // namespace

// The whole name must match, so "Wingdings 2" is not taken for Wingdings, and a longer name such
// as "Symbol MT" gives None.
SymbolFont SymbolFontNamed(std::string_view name) {
  name = util::TrimSpace(name);
  if (sameName(name, "Symbol")) return SymbolFont::Symbol;
  if (sameName(name, "Wingdings")) return SymbolFont::Wingdings;
  if (sameName(name, "Wingdings 2")) return SymbolFont::Wingdings2;
  if (sameName(name, "Wingdings 3")) return SymbolFont::Wingdings3;
  if (sameName(name, "Webdings")) return SymbolFont::Webdings;
  return SymbolFont::None;
}

std::string_view NameOf(SymbolFont font) {
  switch (font) {
    case SymbolFont::Symbol: return "Symbol";
    case SymbolFont::Wingdings: return "Wingdings";
    case SymbolFont::Wingdings2: return "Wingdings 2";
    case SymbolFont::Wingdings3: return "Wingdings 3";
    case SymbolFont::Webdings: return "Webdings";
    case SymbolFont::None: break;
  }
  return "";
}

bool IsFontCode(char32_t c) { return (c >= 0x20 && c <= 0xFF) || (c >= 0xF020 && c <= 0xF0FF); }

char32_t Mapped(SymbolFont font, char32_t c) {
  if (!IsFontCode(c)) return 0;
  // Both ranges lead to the same index, 0 to 223: 0x70 and 0xF070 each give 0x50. The check above
  // keeps the index in that range, so each table needs 224 entries.
  const std::size_t at = (c >= 0xF000 ? c - 0xF000 : c) - 0x20;
  switch (font) {
    case SymbolFont::Symbol: return kSymbolFont[at];
    case SymbolFont::Wingdings: return kWingdingsFont[at];
    case SymbolFont::Wingdings2: return kWingdings2Font[at];
    case SymbolFont::Wingdings3: return kWingdings3Font[at];
    case SymbolFont::Webdings: return kWebdingsFont[at];
    case SymbolFont::None: break;
  }
  return 0;
}

std::string Describe(const Unmapped& u) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(u.code));
  return std::string(code) + " of the font \"" + u.font + "\"";
}

// Needs i < s.size(). For π, bytes CF 80, the lead gives length 2 and bits 0x0F, and the next byte
// makes 0x3C0.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte or a sequence cut off by the end moves on by one byte, so a caller's
  // loop always advances.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      // Skips only the lead byte, so the byte that broke the sequence is read afresh: E2 41 42
      // gives U+FFFD, then A and B.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

void AppendCodePoint(std::string& out, char32_t c) { util::AppendUtf8(out, c); }

}  // namespace cbt::reader::word::records::fonts
