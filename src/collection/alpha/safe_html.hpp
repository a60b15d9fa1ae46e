#pragma once
// The server's own check of every HTML text it stores (question, option, answer-key and support
// texts, the texts of imported documents, their formulas and drawings), and of every SVG picture
// it stores from a reading. A parse worker's judge builds the tree a browser builds and writes a
// text into the subset of active_rules.hpp, but a worker is where a hostile file's code runs: what
// it answers is taken only when this check, in the server process, accepts it too.
//
// The check reads bytes once, left to right, with a stack of at most one entry a tag (and tags
// bounded by kMostTags): linear in the text and bounded in memory, with no tree and no gumbo, so
// it runs in the server. It is conservative: it accepts only texts of the subset (elements and
// attributes of the rule table, every value quoted, no comment, CDATA section, doctype,
// processing instruction, raw-text or template element, svg and math closed as they were opened
// and holding only their own elements, "<" in text only where no parser opens a tag with it,
// template actions only where what readers hand out with them filled in is accepted as well, the
// tree builder's bounds kept), on which every HTML parser agrees with this reading.
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.hpp"

namespace cbt::collection::alpha::html {

// A text that the server's check does not accept, and for which no worker gave a form it accepts.
inline const domain::DomainError ErrUnsafeText{"ErrUnsafeText",
                                               "the text could not be stored as safe HTML"};

// Whether the HTML text is in the subset. Nothing when it is; otherwise what first falls outside
// it, with its place (for logs and tests).
std::optional<std::string> OutsideSafeHtml(std::string_view text);
inline bool IsSafeHtml(std::string_view text) { return !OutsideSafeHtml(text); }

// A stored text of a question or answer-key row as a repository stores it (HTML, or the JSON text
// of an answer key, a type-16 question or supports): the text is in the subset, and when it is a
// JSON array or object so is every text inside it (names included); and where it holds a
// template action, so is the text readers hand out with the asset address filled in.
std::optional<std::string> OutsideSafeStoredText(std::string_view text);
inline bool IsSafeStoredText(std::string_view text) { return !OutsideSafeStoredText(text); }

// A picture in SVG as the server stores it to be served as a file (a metafile drawn as SVG, an SVG
// picture of an archive): well-formed XML of the subset's drawing elements under one svg root in
// the SVG namespace, after an optional XML declaration, with only XML's own references.
std::optional<std::string> OutsideSafeSvgFile(std::string_view svg);
inline bool IsSafeSvgFile(std::string_view svg) { return !OutsideSafeSvgFile(svg); }

}  // namespace cbt::collection::alpha::html
