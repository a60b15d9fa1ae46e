/*
 * Cuts HTML text into tokens one call at a time and writes tokens back in one normal form, without
 * building a tree. Tokenizer::Next scans on from pos_, hands out plain text before the markup that
 * ends it, and leaves begin_ and pos_ around the token. Whole tags are read by readTag; when the
 * tag's content is raw text, rawTag_ makes the following call begin in readRawText. Line ends
 * become LF before references are decoded, so a CR written as a reference survives. TokenString
 * escapes every text token, so a caller that wants raw text unchanged must write it itself.
 */
#include "collection/alpha/html_token.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/strings.hpp"

namespace cbt::collection::alpha::html {

namespace {

// A reference name and what it stands for; second is 0 when that is a single code point.
struct Entity {
  std::string_view name;
  char32_t first;
  char32_t second;
};

// Must stay sorted by name in byte order, because findEntity searches it by halves. The ";" is
// part of a name, so a form with it and a form without it are separate entries.
constexpr Entity kEntities[] = {
#include "collection/alpha/html_entities.inc"
};

// The longest name of a reference that may stand without its ";".
constexpr std::size_t kLongestLegacyName = 6;

const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

// Numeric references to 0x80..0x9F name the characters of Windows-1252 at those bytes.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Plain ASCII tests, independent of the locale: a byte of a multi-byte UTF-8 character is never a
// letter, digit or space here.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string convertNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // CR LF counts as one line end, so the LF is skipped: "\r\r\n" gives two LFs, not three.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Comments carry no references; their NUL bytes become U+FFFD.
std::string commentData(std::string_view s) {
  std::string conv = convertNewlines(s);
  std::string out;
  out.reserve(conv.size());
  for (char c : conv) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
  // The first test keeps the subtraction from wrapping when `at` lies beyond the end.
  return s.size() >= at && s.size() - at >= word.size() && util::IEqualsAscii(s.substr(at, word.size()), word);
}

// Compares exactly, so the name must already be lower-cased, as readTag leaves it.
bool isRawTextTag(std::string_view name) {
  return name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript" ||
         name == "plaintext" || name == "script" || name == "style" || name == "textarea" ||
         name == "title" || name == "xmp";
}

}  // namespace

std::string UnescapeString(std::string_view s, bool attribute) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t p = i + 1;
    if (p < n && s[p] == '#') {
      ++p;
      bool hex = false;
      if (p < n && (s[p] == 'x' || s[p] == 'X')) {
        hex = true;
        ++p;
      }
      std::uint32_t value = 0;
      std::size_t digits = 0;
      while (p < n) {
        char c = s[p];
        int d = -1;
        if (isDigit(c))
          d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        if (d < 0) break;
        // saturate above the last code point: the value is replaced anyway
        value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        ++digits;
        ++p;
      }
      if (digits == 0) {  // "&#" or "&#x" without digits stays as written
        out += '&';
        ++i;
        continue;
      }
      // The ";" is optional after a number: "&#65B" gives "AB", since B is no decimal digit and
      // ends the run.
      if (p < n && s[p] == ';') ++p;
      char32_t cp = value;
      // For example "&#128;" has value 0x80, takes element 0 of the table and comes out as U+20AC.
      if (value >= 0x80 && value <= 0x9F)
        cp = kWindows1252[value - 0x80];
      else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        cp = 0xFFFD;
      util::AppendUtf8(out, cp);
      i = p;
      continue;
    }
    // Named reference: the longest run of alphanumerics, with its ";" when one follows.
    while (p < n && isAlnum(s[p])) ++p;
    bool semicolon = p < n && s[p] == ';';
    std::size_t runEnd = semicolon ? p + 1 : p;
    std::string_view name = s.substr(i + 1, runEnd - (i + 1));
    // In an attribute a name without ";" before "=" is left alone, so the query string
    // "?a=1&copy=2" keeps its "&copy".
    if (!name.empty() && !(attribute && !semicolon && runEnd < n && s[runEnd] == '=')) {
      if (const Entity* e = findEntity(name)) {
        util::AppendUtf8(out, e->first);
        if (e->second) util::AppendUtf8(out, e->second);
        i = runEnd;
        continue;
      }
      if (!attribute) {
        // a name that needs no ";" may be followed directly by other text ("&copy2024")
        std::size_t maxLen = std::min(name.size() - 1, kLongestLegacyName);
        bool found = false;
        for (std::size_t j = maxLen; j > 1; --j) {
          if (const Entity* e = findEntity(name.substr(0, j))) {
            util::AppendUtf8(out, e->first);
            if (e->second) util::AppendUtf8(out, e->second);
            // Only the "&" and the matched prefix are consumed; the rest of the run, such as
            // "2024;", is read as ordinary text.
            i = i + 1 + j;
            found = true;
            break;
          }
        }
        if (found) continue;
      }
    }
    // No reference was recognised: the "&" is kept and the scan resumes at the very next byte, so
    // the name after it is copied literally.
    out += '&';
    ++i;
  }
  return out;
}

std::string EscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      // A bare CR would be turned into LF by the next reading; as a reference it comes back as CR.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TokenString(const Token& t) {
  // Values are always written in double quotes, whatever the source used; EscapeString replaces
  // any double quote inside, so a value cannot end early.
  auto tag = [&t] {
    std::string s = t.Data;
    for (const auto& a : t.Attr) {
      s += ' ';
      s += a.Key;
      s += "=\"";
      s += EscapeString(a.Val);
      s += '"';
    }
    return s;
  };
  switch (t.Type) {
    case TokenType::Text: return EscapeString(t.Data);
    case TokenType::StartTag: return "<" + tag() + ">";
    case TokenType::EndTag: return "</" + tag() + ">";
    case TokenType::SelfClosingTag: return "<" + tag() + "/>";
    // Comment data is written unescaped because its references were never decoded; escaping would
    // change it on each pass.
    case TokenType::Comment: return "<!--" + t.Data + "-->";
    case TokenType::Doctype: return "<!DOCTYPE " + EscapeString(t.Data) + ">";
  }
  return {};
}

// Reads the tag whose name begins at nameStart; false when the text ends inside it.
bool Tokenizer::readTag(std::size_t nameStart, bool endTag, Token& out) {
  const std::size_t n = src_.size();
  std::size_t p = nameStart;
  while (p < n && !isSpace(src_[p]) && src_[p] != '/' && src_[p] != '>') ++p;
  if (p >= n) return false;
  out.Data = util::LowerAscii(src_.substr(nameStart, p - nameStart));
  bool selfClosing = false;
  while (true) {
    while (p < n && isSpace(src_[p])) ++p;
    if (p >= n) return false;
    char c = src_[p];
    if (c == '>') {
      ++p;
      break;
    }
    if (c == '/') {
      ++p;
      if (p < n && src_[p] == '>') {
        selfClosing = true;
        ++p;
        break;
      }
      // A "/" that is not followed at once by ">" is skipped like a blank and does not make the
      // tag self-closing.
      continue;
    }
    std::size_t keyStart = p++;  // a leading "=" belongs to the name
    while (p < n && !isSpace(src_[p]) && src_[p] != '/' && src_[p] != '>' && src_[p] != '=') ++p;
    Attribute attr;
    attr.Key = util::LowerAscii(src_.substr(keyStart, p - keyStart));
    // Looks past blanks for "=" with a separate index, so that "a = b" is one attribute, while in
    // "a b" p stays behind "a" and b is read as the next name.
    std::size_t q = p;
    while (q < n && isSpace(src_[q])) ++q;
    if (q < n && src_[q] == '=') {
      p = q + 1;
      while (p < n && isSpace(src_[p])) ++p;
      if (p >= n) return false;
      // Stays empty for "a=>": the value is empty and the ">" ends the tag in the next round.
      std::string_view raw;
      if (src_[p] == '"' || src_[p] == '\'') {
        char quote = src_[p];
        // Only the same quote ends the value, so a ">" inside quotes does not close the tag.
        std::size_t close = src_.find(quote, p + 1);
        if (close == std::string_view::npos) return false;
        raw = src_.substr(p + 1, close - p - 1);
        p = close + 1;
      } else if (src_[p] != '>') {
        // A "/" belongs to an unquoted value: "<a href=x/>" has the value "x/" and is a start tag,
        // not a self-closing one.
        std::size_t valueStart = p;
        while (p < n && !isSpace(src_[p]) && src_[p] != '>') ++p;
        if (p >= n) return false;
        raw = src_.substr(valueStart, p - valueStart);
      }
      attr.Val = UnescapeString(convertNewlines(raw), true);
    }
    out.Attr.push_back(std::move(attr));
  }
  // pos_ moves only once the tag is whole; on the failing returns Next sets it to the end itself.
  pos_ = p;
  if (endTag)
    out.Type = TokenType::EndTag;
  else
    out.Type = selfClosing ? TokenType::SelfClosingTag : TokenType::StartTag;
  return true;
}

void Tokenizer::readRawText(Token& out, bool& have) {
  const std::size_t n = src_.size();
  std::size_t end = n;
  // Nothing ends plaintext: its content runs to the end of the input.
  if (rawTag_ != "plaintext") {
    for (std::size_t p = src_.find("</", pos_); p != std::string_view::npos; p = src_.find("</", p + 1)) {
      std::size_t after = p + 2 + rawTag_.size();
      // The name must be followed by a blank, "/" or ">": "</styles>" does not end style, and
      // neither does "</style" as the last bytes of the input.
      if (startsWithNoCase(src_, p + 2, rawTag_) && after < n &&
          (isSpace(src_[after]) || src_[after] == '/' || src_[after] == '>')) {
        end = p;
        break;
      }
    }
  }
  bool rcdata = rawTag_ == "textarea" || rawTag_ == "title";
  std::string_view raw = src_.substr(pos_, end - pos_);
  // Cleared only after its last use above, so that the next call reads the end tag as markup and
  // InRawText is false for the content token.
  rawTag_.clear();
  begin_ = pos_;
  pos_ = end;
  // An empty element gives no text token; have stays false and Next goes on to the end tag in the
  // same call.
  if (raw.empty()) return;
  out.Type = TokenType::Text;
  out.Data = rcdata ? UnescapeString(convertNewlines(raw), false) : convertNewlines(raw);
  have = true;
}

bool Tokenizer::Next(Token& out) {
  out = Token{};
  if (!rawTag_.empty()) {
    bool have = false;
    readRawText(out, have);
    if (have) return true;
  }
  const std::size_t n = src_.size();
  std::size_t start = pos_;
  std::size_t i = pos_;
  // Ends the token just before the next markup, so the following call finds that markup at its own
  // start.
  auto emitText = [&](std::size_t end) {
    begin_ = start;
    out.Type = TokenType::Text;
    out.Data = UnescapeString(convertNewlines(src_.substr(start, end - start)), false);
    pos_ = end;
    return true;
  };
  while (i < n) {
    if (src_[i] != '<' || i + 1 >= n) {
      ++i;
      continue;
    }
    char c = src_[i + 1];
    bool markup = isAlpha(c) || c == '!' || c == '?';
    if (c == '/') {
      if (i + 2 >= n) {  // "</" at the very end is text
        i = n;
        break;
      }
      markup = true;
    }
    // A "<" before anything else is text, as in "a < b" or "<3".
    if (!markup) {
      ++i;
      continue;
    }
    if (i > start) return emitText(i);
    begin_ = i;
    if (isAlpha(c)) {
      if (!readTag(i + 1, false, out)) {
        // begin_ already stands at the "<" of the unfinished tag, which CutOff promises its
        // callers; out may be partly filled and is not a token.
        pos_ = n;
        cutOff_ = true;
        return false;
      }
      // Set for a self-closing form as well: what follows "<title/>" is read as the content of
      // title.
      if (isRawTextTag(out.Data)) rawTag_ = out.Data;
      return true;
    }
    if (c == '/') {
      char c2 = src_[i + 2];
      if (c2 == '>') {  // "</>" stands for nothing
        i += 3;
        // Moving start along with i keeps these three bytes out of the text that follows.
        start = pos_ = i;
        continue;
      }
      if (isAlpha(c2)) {
        if (!readTag(i + 2, true, out)) {
          pos_ = n;
          cutOff_ = true;
          return false;
        }
        return true;
      }
    }
    if (c == '!' && src_.substr(i, 4) == "<!--") {
      // Comment: ends at "-->" or "--!>"; "<!-->" and "<!--->" are empty comments.
      const std::size_t dataStart = i + 4;
      // dashes counts the unbroken run of "-" just read, and beginning holds until a byte other
      // than "-" is met, which lets ">" close "<!-->" and "<!--->" early.
      std::size_t j = dataStart;
      int dashes = 0;
      bool beginning = true;
      std::size_t dataEnd = n;
      bool closed = false;
      while (j < n) {
        char d = src_[j++];
        if (d == '-') {
          ++dashes;
          continue;
        }
        if (d == '>' && (dashes >= 2 || beginning)) {
          // Takes "-->" off the data: in "<!--a-->" data starts at 4, j is 8 after the ">", and
          // the data ends at 5.
          dataEnd = j >= dataStart + 3 ? j - 3 : dataStart;
          closed = true;
          break;
        }
        if (d == '!' && dashes >= 2) {
          if (j >= n) {
            dataEnd = n;
            closed = true;
            break;
          }
          char d2 = src_[j++];
          if (d2 == '>') {
            // The closing is four bytes here, "--!>".
            dataEnd = j - 4;
            closed = true;
            break;
          }
          if (d2 == '-') {
            // This "-" may itself begin a closing, so the count restarts at 1 rather than 0.
            dashes = 1;
            beginning = false;
            continue;
          }
        }
        dashes = 0;
        beginning = false;
      }
      if (!closed) {
        // cut off by the end: the dashes that began a closing are not data
        std::string_view body = src_.substr(dataStart);
        dataEnd = n;
        if (body.ends_with("--!"))
          dataEnd = n - 3;
        else if (body.ends_with("--"))
          dataEnd = n - 2;
        else if (body.ends_with("-"))
          dataEnd = n - 1;
        j = n;
      }
      if (dataEnd < dataStart) dataEnd = dataStart;
      out.Type = TokenType::Comment;
      out.Data = commentData(src_.substr(dataStart, dataEnd - dataStart));
      pos_ = j;
      return true;
    }
    if (c == '!' && startsWithNoCase(src_, i + 2, "doctype")) {
      // Nine bytes are "<!doctype"; the first ">" ends the token, even one inside quotes.
      std::size_t p = i + 9;
      while (p < n && isSpace(src_[p])) ++p;
      std::size_t gt = src_.find('>', p);
      std::size_t end = gt == std::string_view::npos ? n : gt;
      out.Type = TokenType::Doctype;
      out.Data = UnescapeString(convertNewlines(src_.substr(p, end - p)), false);
      pos_ = gt == std::string_view::npos ? n : gt + 1;
      return true;
    }
    if (c == '!' && cdata_ && src_.substr(i, 9) == "<![CDATA[") {
      const std::size_t from = i + 9;
      const std::size_t close = src_.find("]]>", from);
      const std::size_t end = close == std::string_view::npos ? n : close;
      out.Type = TokenType::Text;
      // References stay undecoded, so TokenString's escaping turns the section into ordinary text
      // with the same meaning. An empty section still gives a token, with empty Data.
      out.Data = convertNewlines(src_.substr(from, end - from));
      pos_ = close == std::string_view::npos ? n : close + 3;
      return true;
    }
    // Bogus comment up to the next ">": "<!x>", "<?x>" (the "?" included) and "</ x>".
    std::size_t from = c == '?' ? i + 1 : i + 2;
    std::size_t gt = src_.find('>', from);
    std::size_t end = gt == std::string_view::npos ? n : gt;
    // Written back as a regular comment: "<![if x]>" becomes "<!--[if x]-->".
    out.Type = TokenType::Comment;
    out.Data = commentData(src_.substr(from, end - from));
    pos_ = gt == std::string_view::npos ? n : gt + 1;
    return true;
  }
  // No markup is left, so the remainder is one last text token; the call after it returns false.
  if (i > start && start < n) return emitText(n);
  pos_ = n;
  return false;
}

}  // namespace cbt::collection::alpha::html
