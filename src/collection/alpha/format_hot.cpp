#include "collection/alpha/format_hot.hpp"

#include <algorithm>

#include "collection/alpha/html_token.hpp"

namespace cbt::collection::alpha {

namespace {

// RCDATA: its references are decoded by the tokenizer and written again, which round-trips.
bool isRcdata(std::string_view name) { return name == "textarea" || name == "title"; }

// A browser reads the content of these as text up to their end tag and decodes nothing in it, so
// escaping it would change what it says, and again on every save.
bool keptAsRead(std::string_view name) {
  return name == "style" || name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
         name == "noscript" || name == "plaintext";
}

bool hasCellClasses(const html::Token& t) {
  return std::any_of(t.Attr.begin(), t.Attr.end(),
                     [](const html::Attribute& a) { return a.Key == "class" && a.Val == kCellClasses; });
}

}  // namespace

std::string FormatHot(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  html::Tokenizer tokenizer(text);
  html::Token token;
  bool rawContent = false;  // the next text token is raw text to be written as it was read
  while (tokenizer.Next(token)) {
    if (token.Type == html::TokenType::Text && rawContent) {
      rawContent = false;
      out += token.Data;
      continue;
    }
    rawContent = tokenizer.InRawText() && keptAsRead(token.Data) && !isRcdata(token.Data);
    if (token.Type == html::TokenType::StartTag && token.Data == "td" && !hasCellClasses(token))
      token.Attr.push_back({"class", std::string(kCellClasses)});
    out += html::TokenString(token);
  }
  return out;
}

}  // namespace cbt::collection::alpha
