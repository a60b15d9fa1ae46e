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

}  // namespace cbt::collection::alpha::html
