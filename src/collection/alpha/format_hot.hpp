#pragma once
// The table-cell styler of question HTML: every cell start tag gets the classes that draw its
// border and padding in the exam sheet.
#include <string>
#include <string_view>

namespace cbt::collection::alpha {

inline constexpr std::string_view kCellClasses = "px-1 border border-gray-400";

// Tokenises the HTML fragment and writes every token back in normal form; each start tag "td"
// (not a self-closing one) gets class="px-1 border border-gray-400" after its own attributes,
// even when it has a class already (it then carries two), unless it carries those classes
// already, so that a text written again comes back byte for byte. The content of style, xmp,
// iframe, noembed, noframes, noscript and plaintext is written as the tokenizer read it (line
// breaks normalised): a browser decodes no reference there, so escaping it would change the text
// on every save.
std::string FormatHot(std::string_view html);

}  // namespace cbt::collection::alpha
