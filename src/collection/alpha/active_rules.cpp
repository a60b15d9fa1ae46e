#include "collection/alpha/active_rules.hpp"

#include <algorithm>
#include <iterator>
#include <initializer_list>
#include <string>

namespace cbt::collection::alpha::html {

namespace {

constexpr auto npos = std::string_view::npos;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name without a namespace prefix ("xlink:href" → "href").
std::string_view localName(std::string_view key) {
  auto colon = key.rfind(':');
  return colon == npos ? key : key.substr(colon + 1);
}

// Attributes whose value a browser follows, loads or animates into an address.
bool holdsAddress(std::string_view local) {
  static constexpr std::string_view kNames[] = {
      "action", "archive", "background", "by", "cite", "classid", "codebase", "data", "dynsrc",
      "formaction", "from", "href", "icon", "longdesc", "lowsrc", "manifest", "poster", "profile",
      "src", "to"};
  return std::find(std::begin(kNames), std::end(kNames), local) != std::end(kNames);
}

bool isAnimation(std::string_view element) {
  return element == "animate" || element == "set" || element == "animatemotion" ||
         element == "animatetransform" || element == "animatecolor";
}

bool isIgnoredInAddress(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Whether following the address would run script: a javascript: or vbscript: address, or a data:
// address of an HTML or XHTML document. Read as a browser reads it: control characters and blanks
// before it skipped, tabs and line breaks anywhere dropped, ASCII letters in either case.
bool runsScript(std::string_view v) {
  std::size_t at = 0;
  while (at < v.size() && static_cast<unsigned char>(v[at]) <= 0x20) ++at;
  std::string scheme;
  for (; at < v.size() && scheme.size() < 11; ++at) {
    if (isIgnoredInAddress(v[at])) continue;
    scheme += lowerAscii(v[at]);
    if (v[at] == ':') {
      ++at;
      break;
    }
  }
  if (scheme == "javascript:" || scheme == "vbscript:") return true;
  if (scheme != "data:") return false;
  // the media type may be preceded by blanks
  while (at < v.size() && (isIgnoredInAddress(v[at]) || v[at] == ' ' || v[at] == '\f')) ++at;
  std::string type;
  for (; at < v.size() && type.size() < 21; ++at)
    if (!isIgnoredInAddress(v[at])) type += lowerAscii(v[at]);
  return type.starts_with("text/html") || type.starts_with("application/xhtml+xml");
}

// Whether the address is a data: address, read as runsScript reads a scheme.
bool isDataAddress(std::string_view v) {
  std::size_t at = 0;
  while (at < v.size() && static_cast<unsigned char>(v[at]) <= 0x20) ++at;
  std::string scheme;
  for (; at < v.size() && scheme.size() < 5; ++at)
    if (!isIgnoredInAddress(v[at])) scheme += lowerAscii(v[at]);
  return scheme == "data:";
}

// The attributes of an animation that hold the values it writes.
bool isAnimatedValue(std::string_view local) {
  return local == "to" || local == "from" || local == "by" || local == "values";
}

bool startsWithOn(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s[0]) <= 0x20) s.remove_prefix(1);
  return s.size() >= 2 && lowerAscii(s[0]) == 'o' && lowerAscii(s[1]) == 'n';
}

}  // namespace

bool IsInertRawTextComment(std::string_view element, std::string_view data) {
  const std::string end = "</" + std::string(element);
  if (data.size() < end.size()) return true;
  for (std::size_t at = 0; at + end.size() <= data.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < end.size() && same; ++i) same = lowerAscii(data[at + i]) == end[i];
    if (same) return false;
  }
  return true;
}

bool IsRemovedElement(std::string_view name) {
  return name == "script" || name == "iframe" || IsPluginElement(name) || name == "embed" || name == "base" ||
         name == "meta" || name == "frame" || name == "frameset";
}

bool IsPluginElement(std::string_view name) { return name == "object" || name == "applet"; }

bool IsActiveAttribute(std::string_view element, std::string_view key, std::string_view value) {
  const std::string_view local = localName(key);
  if (key.starts_with("on") || local.starts_with("on") || local == "srcdoc") return true;
  // an animation that would write a handler, whatever the value it writes
  if (local == "attributename" && isAnimation(element)) return startsWithOn(localName(value));
  // A use copies an element of another document into this one, with its scripts and handlers in
  // some browsers, and a data: address is a document the text writes itself; an animation may
  // write such an address into a use.
  const bool copies = (element == "use" && local == "href") || (isAnimation(element) && isAnimatedValue(local));
  if (local == "values") {  // an SVG animation's list of values, separated by ";"
    std::string_view rest = value;
    for (;;) {
      auto semi = rest.find(';');
      const std::string_view one = rest.substr(0, semi);
      if (runsScript(one) || (copies && isDataAddress(one))) return true;
      if (semi == npos) return false;
      rest.remove_prefix(semi + 1);
    }
  }
  if (copies && isDataAddress(value)) return true;
  return holdsAddress(local) && runsScript(value);
}


// ---- the subset a stored text is kept in ----------------------------------------------------------

namespace {

struct NamedElement {
  std::string_view name;
  SafeElement element;
};

constexpr SafeElement kHtml{Space::Html};
constexpr SafeElement kHtmlVoid{Space::Html, true};
constexpr SafeElement kHtmlImplied{Space::Html, false, false, true};
constexpr SafeElement kHtmlFormatting{Space::Html, false, false, false, true};
constexpr SafeElement kSvg{Space::Svg};
constexpr SafeElement kMath{Space::Math};
constexpr SafeElement kMathToken{Space::Math, false, true};

// Sorted by name: looked up by halves.
constexpr NamedElement kHtmlElements[] = {
    {"a", kHtmlFormatting},     {"abbr", kHtml},          {"address", kHtml},        {"article", kHtml},
    {"aside", kHtml},           {"audio", kHtml},         {"b", kHtmlFormatting},    {"bdi", kHtml},
    {"bdo", kHtml},             {"big", kHtmlFormatting}, {"blockquote", kHtml},     {"br", kHtmlVoid},
    {"caption", kHtmlImplied},  {"center", kHtml},        {"cite", kHtml},           {"code", kHtmlFormatting},
    {"col", kHtmlVoid},         {"colgroup", kHtmlImplied}, {"dd", kHtmlImplied},    {"del", kHtml},
    {"dfn", kHtml},             {"div", kHtml},           {"dl", kHtml},             {"dt", kHtmlImplied},
    {"em", kHtmlFormatting},    {"figcaption", kHtml},    {"figure", kHtml},         {"font", kHtmlFormatting},
    {"footer", kHtml},          {"h1", kHtml},            {"h2", kHtml},             {"h3", kHtml},
    {"h4", kHtml},              {"h5", kHtml},            {"h6", kHtml},             {"header", kHtml},
    {"hr", kHtmlVoid},          {"i", kHtmlFormatting},   {"img", kHtmlVoid},        {"ins", kHtml},
    {"kbd", kHtml},             {"li", kHtmlImplied},     {"mark", kHtml},           {"ol", kHtml},
    {"p", kHtmlImplied},        {"pre", kHtml},           {"q", kHtml},              {"rp", kHtmlImplied},
    {"rt", kHtmlImplied},       {"ruby", kHtml},          {"s", kHtmlFormatting},    {"samp", kHtml},
    {"section", kHtml},         {"small", kHtmlFormatting}, {"source", kHtmlVoid},   {"span", kHtml},
    {"strike", kHtmlFormatting}, {"strong", kHtmlFormatting}, {"sub", kHtml},        {"sup", kHtml},
    {"table", kHtml},           {"tbody", kHtmlImplied},  {"td", kHtmlImplied},      {"tfoot", kHtmlImplied},
    {"th", kHtmlImplied},       {"thead", kHtmlImplied},  {"time", kHtml},           {"tr", kHtmlImplied},
    {"tt", kHtmlFormatting},    {"u", kHtmlFormatting},   {"ul", kHtml},             {"var", kHtml},
    {"video", kHtml},           {"wbr", kHtmlVoid},
};

// The drawing elements of svg: no script, style, foreignObject, title or desc (the last three take
// HTML inside), no animation or link (a). A use draws a copy of an element of the same text (a
// formula's glyphs, a chart's markers), which is itself one of these.
constexpr NamedElement kSvgElements[] = {
    {"circle", kSvg},  {"clippath", kSvg}, {"defs", kSvg},     {"ellipse", kSvg},        {"g", kSvg},
    {"image", kSvg},   {"line", kSvg},     {"lineargradient", kSvg}, {"path", kSvg},     {"polygon", kSvg},
    {"polyline", kSvg}, {"radialgradient", kSvg}, {"rect", kSvg}, {"stop", kSvg},       {"text", kSvg},
    {"tspan", kSvg},   {"use", kSvg},
};

// The formula elements of math: no annotation-xml (an HTML integration point), no mglyph or
// malignmark (read as math inside the tokens, where every other tag is HTML), and the tokens
// hold text alone.
constexpr NamedElement kMathElements[] = {
    {"menclose", kMath},  {"merror", kMath},    {"mfenced", kMath},     {"mfrac", kMath},
    {"mi", kMathToken},   {"mmultiscripts", kMath}, {"mn", kMathToken}, {"mo", kMathToken},
    {"mover", kMath},     {"mpadded", kMath},   {"mphantom", kMath},    {"mprescripts", kMath},
    {"mroot", kMath},     {"mrow", kMath},      {"ms", kMathToken},     {"mspace", kMath},
    {"msqrt", kMath},     {"mstyle", kMath},    {"msub", kMath},        {"msubsup", kMath},
    {"msup", kMath},      {"mtable", kMath},    {"mtd", kMath},         {"mtext", kMathToken},
    {"mtr", kMath},       {"munder", kMath},    {"munderover", kMath},  {"none", kMath},
};

template <std::size_t N>
const SafeElement* findElement(const NamedElement (&table)[N], std::string_view name) {
  auto it = std::lower_bound(std::begin(table), std::end(table), name,
                             [](const NamedElement& e, std::string_view n) { return e.name < n; });
  return it != std::end(table) && it->name == name ? &it->element : nullptr;
}

bool inList(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool lowerEquals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lowerAscii(s[i]) != lower[i]) return false;
  return true;
}

bool lowerStartsWith(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && lowerEquals(s.substr(0, lower.size()), lower);
}

bool lowerContains(std::string_view s, std::string_view lower) {
  for (std::size_t at = 0; at + lower.size() <= s.size(); ++at)
    if (lowerEquals(s.substr(at, lower.size()), lower)) return true;
  return false;
}

// An address as every URL parser reads it: no control character, blank or tab at its ends or
// inside its scheme, and a scheme (what comes before a ":" that precedes any "/", "?" or "#") of
// the few that only show or fetch; data: only for a picture's own bytes, in a picture's source.
bool safeAddress(std::string_view v, bool picture) {
  if (v.empty()) return true;
  if (static_cast<unsigned char>(v.front()) <= 0x20 || static_cast<unsigned char>(v.back()) <= 0x20) return false;
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  const auto end = v.find_first_of(":/?#");
  if (end == npos || v[end] != ':') return true;  // relative
  const std::string_view scheme = v.substr(0, end);
  for (std::string_view s : {"http", "https", "mailto", "tel"})
    if (lowerEquals(scheme, s)) return true;
  if (!picture || !lowerEquals(scheme, "data")) return false;
  const std::string_view rest = v.substr(end + 1);
  for (std::string_view type : {"image/png;", "image/jpeg;", "image/jpg;", "image/gif;", "image/webp;", "image/bmp;"})
    if (lowerStartsWith(rest, type)) return true;
  return false;
}

// A style whose declarations only lay out and colour: no backslash (an escape could spell any
// of what follows), no expression(), binding or behaviour, no "<", and every url() an address
// of a picture as above.
bool safeStyle(std::string_view v) {
  if (v.find('\\') != npos || v.find('<') != npos) return false;
  for (std::string_view bad : {"expression", "javascript", "vbscript", "-moz-binding", "behavior", "@import"})
    if (lowerContains(v, bad)) return false;
  for (std::size_t at = 0; at + 4 <= v.size(); ++at) {
    if (!lowerEquals(v.substr(at, 4), "url(")) continue;
    std::size_t from = at + 4, to = v.find(')', from);
    if (to == npos) return false;
    std::string_view arg = v.substr(from, to - from);
    while (!arg.empty() && (arg.front() == ' ' || arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '"' || arg.back() == '\'')) arg.remove_suffix(1);
    if (!safeAddress(arg, true)) return false;
    at = to;
  }
  return true;
}

bool safeHtmlAttribute(std::string_view element, std::string_view key, std::string_view value) {
  if (key.starts_with("data-")) {
    if (key.size() == 5) return false;
    for (char c : key.substr(5))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    // the data attributes that script libraries act on (their gadgets: a tooltip's HTML, a
    // request made on a click) are left to no text
    for (std::string_view gadget : {"data-bs-", "data-hx-", "data-ng-", "data-v-", "data-x-", "data-on", "data-bind",
                                    "data-toggle", "data-target", "data-content", "data-html", "data-template",
                                    "data-action", "data-controller", "data-url", "data-href"})
      if (key.starts_with(gadget)) return false;
    return key != "data-src" || safeAddress(value, true);
  }
  if (inList({"class", "id", "title", "lang", "dir", "align", "valign", "width", "height", "border", "cellpadding",
              "cellspacing", "colspan", "rowspan", "bgcolor", "color", "face", "size", "alt", "start", "type",
              "span", "scope", "abbr", "datetime", "controls", "loop", "muted", "preload", "target", "rel"},
             key))
    return true;
  if (key == "style") return safeStyle(value);
  if (key == "name") return element == "a" || element == "img";  // as office writers name anchors and pictures
  if (key == "href") return element == "a" && safeAddress(value, false);
  if (key == "src") return inList({"img", "audio", "video", "source"}, element) && safeAddress(value, element == "img");
  if (key == "poster") return element == "video" && safeAddress(value, true);
  if (key == "cite") return inList({"blockquote", "q", "del", "ins"}, element) && safeAddress(value, false);
  return false;
}

bool safeSvgAttribute(std::string_view element, std::string_view key, std::string_view value) {
  if (key == "xmlns") return element == "svg" && value == "http://www.w3.org/2000/svg";
  if (key == "xmlns:xlink") return element == "svg" && value == "http://www.w3.org/1999/xlink";
  // a drawing program's own namespace declared on the root (sodipodi, inkscape): no element or
  // attribute of the subset is in it
  if (key.starts_with("xmlns:")) return element == "svg" && key != "xmlns:svg" && value.find("w3.org") == npos;
  if (key == "href" || key == "xlink:href") {
    if (element == "use") return !SameTextReference(value).empty();
    return element == "image" && safeAddress(value, true);
  }
  // a copy of a copy could draw copies by the power of their number
  if (key == "id" && element == "use") return false;
  if (key == "style") return safeStyle(value);
  if (key.starts_with("on") || key.find(':') != npos) return false;
  return inList({"class", "id", "width", "height", "viewbox", "preserveaspectratio", "version", "x", "y", "x1", "y1",
                 "x2", "y2", "cx", "cy", "r", "rx", "ry", "fx", "fy", "d", "points", "fill", "fill-opacity",
                 "fill-rule", "stroke", "stroke-width", "stroke-opacity", "stroke-dasharray", "stroke-dashoffset",
                 "stroke-linecap", "stroke-linejoin", "stroke-miterlimit", "opacity", "transform", "font-family",
                 "font-size", "font-weight", "font-style", "text-anchor", "text-decoration", "dominant-baseline",
                 "dx", "dy", "offset", "stop-color", "stop-opacity", "gradientunits", "gradienttransform",
                 "spreadmethod", "clip-path", "clippathunits", "clip-rule", "visibility", "display", "letter-spacing",
                 "word-spacing", "writing-mode", "xml:space", "lengthadjust", "textlength"},
                key) &&
         !lowerContains(value, "javascript") && value.find('\\') == npos;
}

bool safeMathAttribute(std::string_view element, std::string_view key, std::string_view value) {
  if (key == "xmlns") return element == "math" && value == "http://www.w3.org/1998/Math/MathML";
  if (key == "style") return safeStyle(value);
  return inList({"class", "id", "dir", "display", "displaystyle", "scriptlevel", "mathvariant", "mathsize",
                 "mathcolor", "mathbackground", "stretchy", "fence", "separator", "separators", "accent",
                 "accentunder", "lspace", "rspace", "form", "linethickness", "open", "close", "notation",
                 "columnalign", "rowalign", "columnspacing", "rowspacing", "columnlines", "rowlines", "frame",
                 "width", "height", "depth", "voffset", "movablelimits", "largeop", "symmetric", "minsize",
                 "maxsize", "bevelled", "numalign", "denomalign", "alttext", "align", "columnspan", "rowspan"},
                key);
}

}  // namespace

std::string_view SameTextReference(std::string_view value) {
  if (value.size() < 2 || value[0] != '#') return {};
  const std::string_view name = value.substr(1);
  const char first = name[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return {};
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return {};
  return name;
}

const SafeElement* SafeElementNamed(Space inside, std::string_view name) {
  switch (inside) {
    case Space::Html:
      if (name == "svg") {
        static constexpr SafeElement kRoot{Space::Svg};
        return &kRoot;
      }
      if (name == "math") {
        static constexpr SafeElement kRoot{Space::Math};
        return &kRoot;
      }
      return findElement(kHtmlElements, name);
    case Space::Svg: return findElement(kSvgElements, name);
    case Space::Math: return findElement(kMathElements, name);
  }
  return nullptr;
}

bool IsSafeAttribute(Space space, std::string_view element, std::string_view key, std::string_view value) {
  if (key.size() > kLongestSafeName || IsActiveAttribute(element, key, value)) return false;
  switch (space) {
    case Space::Html: return safeHtmlAttribute(element, key, value);
    case Space::Svg: return safeSvgAttribute(element, key, value);
    case Space::Math: return safeMathAttribute(element, key, value);
  }
  return false;
}

}  // namespace cbt::collection::alpha::html
