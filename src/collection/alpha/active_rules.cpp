#include "collection/alpha/active_rules.hpp"

#include <algorithm>
#include <iterator>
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
  if (local == "values") {  // an SVG animation's list of values, separated by ";"
    std::string_view rest = value;
    for (;;) {
      auto semi = rest.find(';');
      if (runsScript(rest.substr(0, semi))) return true;
      if (semi == npos) return false;
      rest.remove_prefix(semi + 1);
    }
  }
  return holdsAddress(local) && runsScript(value);
}

}  // namespace cbt::collection::alpha::html
