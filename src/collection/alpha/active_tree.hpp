#pragma once
// The second reading of a question text: the tree a browser builds from it. The filter reads the
// text as tokens, but what runs is the tree, and a tree builder reads some bytes differently from
// any tokenizer that does not build the tree (CDATA sections inside svg and math, elements that
// break out of svg, repaired nesting). Here the text is parsed by a conforming HTML5 tree builder
// (gumbo) as the web applications insert it, as the content of a div.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace cbt::collection::alpha::html {

// Nothing when the tree holds no active content (the rules of active_rules.hpp, and a noscript
// holding more than text, which a browser running scripts reads as text up to "</noscript").
// Otherwise the text written again from the tree without it: names in lower case, attributes as
// name="value" with the values escaped, every text escaped, raw text kept only where it holds no
// "<", and only the comments whose reading cannot run past their end.
// What is written is bounded by `most` bytes, counted as the text sent counts them: every start
// tag with its attributes, texts and comments as the tree holds them, but not the closing tags,
// the quotes and escapes of the normal form or the elements the tree builder implies (tbody, a
// row around a cell). A tree that would take more, as one whose builder re-opened formatting
// elements again and again does, is refused with reader::pool::ErrUnreadableHtml.
std::optional<std::string> RebuildWithoutActiveContent(std::string_view text,
                                                       std::size_t most = std::numeric_limits<std::size_t>::max());

// The text written again from that tree into the subset of stored texts (active_rules.hpp): what
// the server's own check (safe_html.hpp) accepts, bounded by `most` as above (or refused so).
std::string RebuildInSafeSubset(std::string_view text, std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace cbt::collection::alpha::html
