#pragma once
// What counts as active content in a question text, shared by the filter that reads the text as
// tokens and the check that reads it as the tree a browser builds.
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

}  // namespace cbt::collection::alpha::html
