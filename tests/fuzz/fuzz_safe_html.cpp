// The server's own check of stored texts and SVG pictures over the input, in process (it never
// calls gumbo, so nothing here aborts but a fault). What the check accepts is read again by the
// project's HTML tokenizer, which reads a text as a browser's tokenizer does: a text it accepts
// holds no comment, doctype, raw-text, RCDATA or removed element and no attribute the rule table
// calls active, else the two readings disagree and the input is kept as a crash.
#include <cstdlib>

#include "collection/alpha/active_rules.hpp"
#include "collection/alpha/html_token.hpp"
#include "collection/alpha/safe_html.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace cbt::collection::alpha::html;

bool rawText(const std::string& name) {
  for (const char* n : {"style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext", "script", "textarea",
                        "title", "template"})
    if (name == n) return true;
  return false;
}

void readAgain(std::string_view text) {
  Tokenizer t(text);
  Token tok;
  while (t.Next(tok)) {
    if (tok.Type == TokenType::Comment || tok.Type == TokenType::Doctype) std::abort();
    if (tok.Type != TokenType::StartTag && tok.Type != TokenType::SelfClosingTag) continue;
    if (IsRemovedElement(tok.Data) || rawText(tok.Data)) std::abort();
    for (const auto& a : tok.Attr)
      if (IsActiveAttribute(tok.Data, a.Key, a.Val)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cbt::fuzz::Init();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsSafeStoredText(text)) readAgain(text);
  (void)IsSafeSvgFile(text);
  return 0;
}
