#pragma once
// What counts as active content in a question text, shared by the filter that reads the text as
// tokens and the check that reads it as the tree a browser builds.
#include <cstddef>
#include <string_view>

namespace cbt::collection::alpha::html {

// Elements taken out whole: script, iframe, the plug-ins (object, applet, embed), base (it would
// re-point every relative address of the page), meta (a refresh sends the viewer elsewhere) and
// frames.
bool IsRemovedElement(std::string_view name);

// The plug-ins whose content is their fallback, taken out along with them.
bool IsPluginElement(std::string_view name);

// Whether the attribute `key` (lower case, with its namespace prefix if any) of the element
// `element` (lower case) would run script: a handler, srcdoc, a script-running address in an
// attribute that a browser follows, loads or animates into an address, or an animation of a
// handler.
bool IsActiveAttribute(std::string_view element, std::string_view key, std::string_view value);

// Whether a comment with data `data` inside the element `element`, whose content a browser reads
// as text up to "</element" (noscript when scripts run; style, xmp and the like), reads as the same
// inert text there: its data does not hold that end (in any letter case). The filter keeps such
// comments in what it reads as raw text, and the tree judge, which builds noscript's content as
// markup, lets them stand there; any other markup inside is active.
bool IsInertRawTextComment(std::string_view element, std::string_view data);

// ---- the subset a stored text is kept in ----------------------------------------------------------
// Beside what would run, the rule table holds the narrow subset of HTML every stored text must
// fall in, read by the server's own check (safe_html.hpp) and by the judge that writes a text
// again into it (active_tree.hpp): elements and attributes from the lists below, every value
// quoted, no comment, CDATA section, raw-text, RCDATA or template element, and svg and math only
// with their own drawing and formula elements, none of which a tree builder reads as HTML or as
// an integration point. In that subset every HTML parser builds the same elements and attributes
// from the same bytes (where it nests them aside), so no later reading finds a tag that this one
// did not.

// The namespace a start tag is read in: that of the nearest open svg or math element, else HTML.
enum class Space { Html, Svg, Math };

struct SafeElement {
  Space space;           // the namespace the element is made in
  bool isVoid = false;   // an HTML element without content or end tag (br, img)
  bool textOnly = false; // its content is text alone (the formula's tokens mi, mo, mn, ms, mtext)
  bool impliedEnd = false;  // its end tag may be left out: an end tag of an element around it closes it
  bool formatting = false;  // re-opened by the tree builder when left open (b, i, font ...)
};

// No name of the subset, element or attribute, is longer.
inline constexpr std::size_t kLongestSafeName = 32;

// The element `name` (lower case) read where the nearest open element is in `inside`; null when
// it is none of the subset there (svg opens inside HTML only, its drawing elements inside svg only).
const SafeElement* SafeElementNamed(Space inside, std::string_view name);

// Whether the attribute `key` (lower case, with its prefix) of the element `element` of `space` is
// one of the subset, with its value `value` (references decoded): addresses of an allowed scheme
// (relative, http, https, mailto, tel; data: for pictures only), styles without a script-running
// or escaped form, an xmlns that names its element's own namespace, and on a use only a reference
// to an element of the same text (SameTextReference), with no id of its own.
bool IsSafeAttribute(Space space, std::string_view element, std::string_view key, std::string_view value);

// The name an address refers to when it is a reference within the document: "#" and a name of
// ASCII letters, digits and "-_." that begins with a letter or "_", read as written (no blank, no
// escape, nothing that a URL parser would read differently). Empty for any other address.
std::string_view SameTextReference(std::string_view value);

// A use draws a copy of the element it refers to. So that what a text draws stays within a
// constant of what it holds, wherever the element referred to is (an id is the page's, and
// another text on the same page may hold it first), the subset keeps an id on an svg element only
// where that element spans at most this many bytes of the text and holds no use (a copy of a copy
// would draw by the power of their number), and keeps a use only where the element it refers to
// is one of the same text's svg elements with such an id. An SVG file is a document of its own,
// whose ids no other text shares: there the bounds hold for the elements its uses refer to.
inline constexpr std::size_t kMostCopiedBytes = 8192;

}  // namespace cbt::collection::alpha::html
