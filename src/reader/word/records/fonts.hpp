#pragma once
// The symbol fonts of Word documents: Symbol, Wingdings, Wingdings 2, Wingdings 3 and Webdings
// draw their own pictures at the codes of Latin letters, so "p" in Symbol is π and "P" in
// Wingdings 2 a check mark. Text in one of them, inserted as a symbol (w:sym) or typed in a run
// whose fonts name it (w:rFonts), is read as the Unicode characters the font shows, through the
// published mapping tables (symbol_fonts.inc).
//
// A font code is 0x20-0xFF, or the same code in the private-use range F020-F0FF, where Word
// writes the symbols it inserts. A code the font's table has no character for stays at its
// private-use code point (F000 plus the code), which no browser font draws: the reader lists the
// question for it.
#include <string>
#include <string_view>
#include <vector>

namespace cbt::reader::word::records::fonts {

enum class SymbolFont { None, Symbol, Wingdings, Wingdings2, Wingdings3, Webdings };

// The symbol font a font name names (case and surrounding blanks ignored), None for any other.
SymbolFont SymbolFontNamed(std::string_view name);
std::string_view NameOf(SymbolFont font);

// Whether the character is a font code: 0x20-0xFF or F020-F0FF.
bool IsFontCode(char32_t c);

// The character the font shows at a font code; 0 when its table has none, or `c` is no font code.
char32_t Mapped(SymbolFont font, char32_t c);

// A character that could not be mapped: its private-use code point and the font.
struct Unmapped {
  char32_t code = 0;
  std::string font;
};
// "U+F0FF of Wingdings"
std::string Describe(const Unmapped& u);

// Text typed in a run of symbol fonts, as UTF-8: each font code through `fontOf(c)`'s table (the
// font the run gives that character, which may be None: the character stays as typed). A font
// code without a character becomes its private-use code point and is noted in `unmapped`.
template <class FontOf>
std::string MapTyped(std::string_view utf8, FontOf&& fontOf, std::vector<Unmapped>& unmapped);

// Internal: one code point of UTF-8 text (U+FFFD for a malformed sequence), advancing `i`.
char32_t NextCodePoint(std::string_view s, std::size_t& i);
void AppendCodePoint(std::string& out, char32_t c);

template <class FontOf>
std::string MapTyped(std::string_view utf8, FontOf&& fontOf, std::vector<Unmapped>& unmapped) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t from = i;
    const char32_t c = NextCodePoint(utf8, i);
    const SymbolFont font = IsFontCode(c) ? fontOf(c) : SymbolFont::None;
    if (font == SymbolFont::None) {
      out.append(utf8.substr(from, i - from));
      continue;
    }
    if (const char32_t m = Mapped(font, c)) {
      AppendCodePoint(out, m);
    } else {
      const char32_t pua = c >= 0xF000 ? c : 0xF000 + c;
      unmapped.push_back({pua, std::string(NameOf(font))});
      AppendCodePoint(out, pua);
    }
  }
  return out;
}

}  // namespace cbt::reader::word::records::fonts
