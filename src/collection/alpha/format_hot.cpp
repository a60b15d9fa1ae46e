#include "collection/alpha/format_hot.hpp"

#include "collection/alpha/html_token.hpp"

namespace cbt::collection::alpha {

std::string FormatHot(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  html::Tokenizer tokenizer(text);
  html::Token token;
  while (tokenizer.Next(token)) {
    if (token.Type == html::TokenType::StartTag && token.Data == "td")
      token.Attr.push_back({"class", std::string(kCellClasses)});
    out += html::TokenString(token);
  }
  return out;
}

}  // namespace cbt::collection::alpha
