#pragma once
// A streaming HTML tokenizer that keeps the tokens as they were written (a tree builder would
// repair unclosed cells and rows), and the normal form in which tokens are written back.
//
// Tokens: text, start tags, end tags, self-closing tags, comments (bogus ones such as
// "<![if !supportLists]>" included) and doctypes. Tag and attribute names are lower-cased ASCII,
// attributes keep their order and duplicates. Character references are decoded in text, in
// RCDATA (textarea, title) and in attribute values; the contents of script, style, xmp, iframe,
// noembed, noframes, noscript and plaintext are raw text. CR LF and lone CR become LF.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::collection::alpha::html {

enum class TokenType { Text, StartTag, EndTag, SelfClosingTag, Comment, Doctype };

struct Attribute {
  std::string Key;
  std::string Val;
};

struct Token {
  TokenType Type = TokenType::Text;
  std::string Data;  // text, tag name, comment or doctype body
  std::vector<Attribute> Attr;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view src) : src_(src) {}
  // The next token; false at the end of the text (a tag cut off by the end is dropped).
  bool Next(Token& out);
  // Where the token last returned stands in the text as written: [Begin(), End()). After Next
  // returned false with CutOff(), Begin() is where the tag that the end cut off begins. Bytes
  // between tokens ("</>") belong to none.
  std::size_t Begin() const { return begin_; }
  std::size_t End() const { return pos_; }
  bool CutOff() const { return cutOff_; }
  // The token last returned opened a raw-text or RCDATA element: a text token that follows at
  // once is that element's content.
  bool InRawText() const { return !rawTag_.empty(); }
  // While on, "<![CDATA[" is read as the HTML standard reads it inside svg and math: a section
  // ending at "]]>" (or at the end of the text), returned as a text token holding the section's
  // content as written (no references decoded). Off, as by default, it is a bogus comment that
  // ends at the first ">".
  void ReadCData(bool on) { cdata_ = on; }

 private:
  bool readTag(std::size_t nameStart, bool endTag, Token& out);
  void readRawText(Token& out, bool& have);
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t begin_ = 0;
  bool cutOff_ = false;
  bool cdata_ = false;
  std::string rawTag_;  // set after the start tag of a raw-text or RCDATA element
};

// Writes & ' < > " and CR as &amp; &#39; &lt; &gt; &#34; &#13;.
std::string EscapeString(std::string_view s);
// Decodes character references; `attribute` applies the rule that keeps a legacy name without
// ";" literal before an alphanumeric character or "=".
std::string UnescapeString(std::string_view s, bool attribute);
// The token in normal form: <name a="v">, </name>, <name a="v"/>, <!--data-->, <!DOCTYPE data>.
std::string TokenString(const Token& t);

}  // namespace cbt::collection::alpha::html
