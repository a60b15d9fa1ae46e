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
// and holding only their own elements, a use only of a short svg element of the same text with an
// id (kMostCopiedBytes), "<" in text only where no parser opens a tag with it,
// template actions only where what readers hand out with them filled in is accepted as well, the
// tree builder's bounds kept), on which every HTML parser agrees with this reading.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/errors.hpp"

namespace cbt::collection::alpha::html {

// A text that the server's check does not accept, and for which no worker gave a form it accepts.
inline const domain::DomainError ErrUnsafeText{"ErrUnsafeText",
                                               "the text could not be stored as safe HTML"};

// Whether the HTML text is in the subset. Nothing when it is; otherwise what first falls outside
// it, with its place (for logs and tests).
std::optional<std::string> OutsideSafeHtml(std::string_view text);
inline bool IsSafeHtml(std::string_view text) { return !OutsideSafeHtml(text); }

// ---- stored texts that are JSON --------------------------------------------------------------------
// A reader that expects JSON (an answer key, a type-16 question, supports) hands the text to
// JSON.parse, perhaps trimmed first, and inserts the texts inside it as HTML. So every text whose
// core (the text less the blanks JavaScript's trim takes off its ends) begins with "[" or "{" and
// that JSON.parse reads is JSON here too, its texts checked one by one; one that JSON.parse reads
// but the check does not, within its bounds (nested deeper than kMostJsonDepth, a lone surrogate
// escaped, an exponent past any number), is refused by name, never checked as HTML, where its
// escaped "<" hide every tag. A text that JSON.parse does not read either ("[1] Pilih ...") is HTML.

// Answer keys, type-16 questions and supports nest a few levels; none has use for more.
inline constexpr std::size_t kMostJsonDepth = 32;
inline const domain::DomainError ErrUnreadableJson{
    "ErrUnreadableJson",
    "the text is JSON that cannot be read within the bounds of a stored text (nested more than 32 levels deep, a "
    "lone surrogate or a number out of range)"};

struct StoredJson {
  enum class Reading {
    None,        // not JSON: the text is HTML
    Value,       // JSON within the bounds: `value` is its array or object
    Unreadable,  // JSON to JSON.parse, past the bounds: refused (ErrUnreadableJson)
  };
  Reading reading = Reading::None;
  boost::json::value value;
};
// How a stored text reads as JSON; linear in the text, for the server and its workers alike.
StoredJson ReadStoredJson(std::string_view text);

// A stored text of a question or answer-key row as a repository stores it (HTML, or the JSON text
// of an answer key, a type-16 question or supports): the text is in the subset, and when it is a
// JSON array or object so is every text inside it (names included), and it is no JSON past the
// bounds above; and where it holds a template action, so is the text readers hand out with the
// asset address filled in.
std::optional<std::string> OutsideSafeStoredText(std::string_view text);
inline bool IsSafeStoredText(std::string_view text) { return !OutsideSafeStoredText(text); }

// A picture in SVG as the server stores it to be served as a file (a metafile drawn as SVG, an SVG
// picture of an archive): well-formed XML of the subset's drawing elements under one svg root in
// the SVG namespace, after an optional XML declaration, with only XML's own references; its uses
// refer to its own elements as those of a text do.
std::optional<std::string> OutsideSafeSvgFile(std::string_view svg);
inline bool IsSafeSvgFile(std::string_view svg) { return !OutsideSafeSvgFile(svg); }

}  // namespace cbt::collection::alpha::html
