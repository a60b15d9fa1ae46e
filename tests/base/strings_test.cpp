#include <gtest/gtest.h>

#include <string>

#include "util/strings.hpp"

namespace {

using cbt::util::AppendUtf8;
using cbt::util::IEqualsAscii;
using cbt::util::LowerAscii;

// Header names, media types and sheet names: only ASCII letters fold, whatever the locale.
TEST(Strings, CaseInsensitiveCompareFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"UTF-8", "utf-8", true},
      {"", "", true},
      {"Sheet1", "sheet1 ", false},  // lengths differ
      {"[", "{", false},             // 0x5B and 0x7B are 32 apart but not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not folded byte-wise
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IEqualsAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(IEqualsAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(LowerAscii("WebSocket-\xC3\x89"), "websocket-\xC3\x89");
}

TEST(Strings, Utf8EncoderAtEveryLengthBoundary) {
  struct Case {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
