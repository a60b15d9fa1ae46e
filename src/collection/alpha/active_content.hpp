#pragma once
// Question, option and support texts are HTML that both web applications render as HTML, so a
// text stored by one administrator runs in the browsers of everyone who is shown it. Before such a
// text is stored, whatever would run is taken out of it:
//   - script, iframe, object, applet and embed elements with their content, base elements (a
//     base would re-point every relative address of the page, the application's own scripts
//     included), meta elements (a refresh sends every viewer elsewhere) and frames;
//   - attributes whose name begins with "on", srcdoc, and animations of such attributes;
//   - javascript:, vbscript: and data:text/html (or XHTML) addresses in the attributes that hold
//     an address, read as a browser reads them: references decoded, in any letter case, with the
//     tabs and line breaks inside and the control characters and blanks before them ignored;
//   - the content of raw-text and RCDATA elements (style, textarea, title ...) that would hold any
//     of the above when read as markup, as it is read inside svg and math;
//   - "{{" of template actions when the text, as readers hand it out with the asset address put
//     in, would hold any of the above.
// "<![CDATA[" is read as a browser reads it, a section up to "]]>" inside svg and math and a
// comment up to the first ">" elsewhere, and written in the normal form of that reading (its text
// escaped, or "<!--…-->"), which builds the same tree and cannot be read the other way. Then the
// tree a browser builds from what is kept is checked (active_tree.hpp), and the text is written
// again from that tree wherever it still holds active content, never larger than the text sent
// (the closing tags, the quotes and escapes of the normal form and the elements the tree builder
// implies aside).
// Every other token is kept as it was written, so a text without active content comes back byte
// for byte (CDATA sections aside), and formatting, tables, images and "{{.BaseURL}}" references
// survive unchanged. Only a tag that loses an attribute is written again, in the tokenizer's
// normal form.
//
// A text is stored in one of those three ways or refused: one of more tags than a question has
// use for (10,000: ErrTooManyTags), of more formatting elements open at once or of more
// attributes on one tag than one has (ErrTooManyOpenFormatting, ErrTooManyAttributes), one whose
// rebuilt form would be larger than what was sent, or whose readings do not agree after a few
// rounds (reader::pool::ErrUnreadableHtml). Nothing is ever stored escaped in its place.
//
// The tree is built by gumbo, which can abort the process or take time and memory by the square
// of the text: call these only in a parse worker (reader/html/text_judge.hpp), never in the server.
#include <string>
#include <string_view>

#include "domain/errors.hpp"

namespace cbt::collection::alpha::html {

inline constexpr std::size_t kMostTags = 10000;
inline const domain::DomainError ErrTooManyTags{
    "ErrTooManyTags", "the text holds more than 10,000 tags, more than a question text may hold"};
// The tree builder re-opens every formatting element (b, i, font, a ...) left open in every block
// that follows (k open before k paragraphs build k×k elements), and compares each attribute of a
// tag with every one before it. Both are counted in the token pass, before any tree is built, as
// the tree builder counts them (three identical formatting elements at most, an open "a" or
// "nobr" closed by the next); a question text has no use for more than these.
inline constexpr std::size_t kMostOpenFormatting = 32;
inline constexpr std::size_t kMostAttributes = 100;
inline const domain::DomainError ErrTooManyOpenFormatting{
    "ErrTooManyOpenFormatting",
    "the text holds more than 32 formatting elements open at once, more than a question text may hold"};
inline const domain::DomainError ErrTooManyAttributes{
    "ErrTooManyAttributes", "the text holds a tag of more than 100 attributes, more than a question text may hold"};
// Whether a text stays within the two bounds above (a tree of it costs no more than its length
// times a constant); a text stored before them may not.
bool WithinTreeBounds(std::string_view text);
// The refusal of a text by its name (ErrTooManyTags and the two above, ErrUnsafeText and
// ErrUnreadableJson of safe_html.hpp), for a judge's answer carried by name; null for any other.
const domain::DomainError* TextRefusalNamed(std::string_view name);

// How a text is stored.
enum class Stored {
  AsSent,                // byte for byte
  WithoutActiveContent,  // as sent, less its active content (and CDATA sections in normal form)
  Rebuilt,               // written again from the tree a browser builds
};

struct Judged {
  Stored how = Stored::AsSent;
  std::string text;
};

// The HTML text as it is stored; throws one of the refusals above or reader::pool::ErrUnreadableHtml.
Judged JudgeText(std::string_view text);
// A stored text of a question or answer-key row (see RemoveActiveContentFromStored); a text that
// is JSON past the bounds the server's check reads is refused with ErrUnreadableJson.
Judged JudgeStoredText(std::string_view text);

// The HTML text without active content (JudgeText's text).
std::string RemoveActiveContent(std::string_view text);

// A stored text of a question or answer-key row: HTML, or the JSON text of an answer key, of a
// type-16 question or of supports (as ReadStoredJson reads it). A JSON array or object has every
// text inside it (names included) cleaned as HTML and is written again only when one of them
// changed; then, and for every other text, the text itself is cleaned as HTML (which leaves our
// JSON, whose "<" are escaped, as it is).
std::string RemoveActiveContentFromStored(std::string_view text);

// A stored text as JudgeStoredText judges it, then written into the subset every stored text is
// kept in (active_rules.hpp) when it is not there yet, so that the server's own check
// (safe_html.hpp) accepts what the judge answers: a text of the subset without active content
// comes back as it was sent. Throws as JudgeStoredText does, or ErrUnsafeText.
Judged JudgeIntoSafeSubset(std::string_view text);

}  // namespace cbt::collection::alpha::html
