#include "collection/alpha/active_content.hpp"

#include <algorithm>
#include <map>

#include "collection/alpha/html_token.hpp"
#include "util/json.hpp"
#include "util/template.hpp"

namespace cbt::collection::alpha::html {

namespace {

constexpr auto npos = std::string_view::npos;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isRemovedElement(std::string_view name) {
  return name == "script" || name == "iframe" || name == "object" || name == "embed" || name == "base";
}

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

// The address of a refresh, content="5; url='javascript:…'", as a browser reads it.
bool refreshRunsScript(std::string_view content) {
  auto blanks = [](std::string_view& s) {
    while (!s.empty() && static_cast<unsigned char>(s[0]) <= 0x20) s.remove_prefix(1);
  };
  const auto sep = content.find_first_of(";,");
  if (sep == npos) return false;
  std::string_view rest = content.substr(sep + 1);
  blanks(rest);
  if (rest.size() >= 3 && lowerAscii(rest[0]) == 'u' && lowerAscii(rest[1]) == 'r' && lowerAscii(rest[2]) == 'l') {
    std::string_view after = rest.substr(3);
    blanks(after);
    if (!after.empty() && after[0] == '=') {
      rest = after.substr(1);
      blanks(rest);
    }
  }
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) rest.remove_prefix(1);
  return runsScript(rest);
}

bool isActiveAttribute(std::string_view element, const Attribute& a) {
  const std::string_view local = localName(a.Key);
  if (element == "meta" && a.Key == "content") return refreshRunsScript(a.Val);
  if (a.Key.starts_with("on") || local.starts_with("on") || local == "srcdoc") return true;
  if (local == "values") {  // an SVG animation's list of values, separated by ";"
    std::string_view rest = a.Val;
    for (;;) {
      auto semi = rest.find(';');
      if (runsScript(rest.substr(0, semi))) return true;
      if (semi == npos) return false;
      rest.remove_prefix(semi + 1);
    }
  }
  return holdsAddress(local) && runsScript(a.Val);
}

// Whether the content of a raw-text or RCDATA element reads as the same inert text when read as
// markup, as it is inside svg and math: nothing in it but text and comments that close within it.
// Anything else could hide or open tags there that this reading does not see.
bool inertAsMarkup(std::string_view content) {
  if (content.find('<') == npos) return true;
  Tokenizer t(content);
  Token tok;
  while (t.Next(tok)) {
    if (tok.Type == TokenType::Text) continue;
    const std::string_view raw = content.substr(t.Begin(), t.End() - t.Begin());
    if (tok.Type == TokenType::Comment && raw.starts_with("<!--") && (raw.ends_with("-->") || raw.ends_with("--!>")))
      continue;
    return false;
  }
  return !t.CutOff();
}

std::string clean(std::string_view src);

// Whether a tag that the end of the text cut off would be active once closed.
bool activeTail(std::string_view tail) {
  for (std::string_view close : {">", "\">", "'>"}) {
    std::string whole = std::string(tail) + std::string(close);
    Tokenizer t(whole);
    Token tok;
    bool tag = false;
    while (t.Next(tok)) tag = true;
    if (t.CutOff() || !tag) continue;
    return clean(whole) != whole;
  }
  return true;
}

std::string clean(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  Tokenizer t(src);
  Token tok;
  std::size_t prev = 0;
  int objects = 0;             // open object elements being removed with their content
  bool dropContent = false;    // the next text is the content of a removed script or iframe
  bool checkContent = false;   // the next text is the content of a kept raw-text element
  // A "<" of the text before a removed token would open a tag with what follows it.
  auto dropped = [&out] {
    if (!out.empty() && out.back() == '<') {
      out.back() = '&';
      out += "lt;";
    }
  };
  while (t.Next(tok)) {
    const std::string_view gap = src.substr(prev, t.Begin() - prev);
    const std::string_view raw = src.substr(t.Begin(), t.End() - t.Begin());
    prev = t.End();
    const bool isText = tok.Type == TokenType::Text;
    const bool removeText = isText && dropContent;
    const bool checkText = isText && checkContent;
    dropContent = checkContent = false;
    const bool tag = tok.Type == TokenType::StartTag || tok.Type == TokenType::SelfClosingTag;
    if (objects > 0) {
      if (tag && tok.Data == "object") ++objects;
      if (tok.Type == TokenType::EndTag && tok.Data == "object") --objects;
      dropped();
      continue;
    }
    out += gap;
    if (isText) {
      if (removeText || (checkText && !inertAsMarkup(raw))) {
        dropped();
        continue;
      }
      out += raw;
      continue;
    }
    if ((tag || tok.Type == TokenType::EndTag) && isRemovedElement(tok.Data)) {
      if (tag && tok.Data == "object") objects = 1;  // a self-closing object opens one too
      dropContent = tag && t.InRawText();
      dropped();
      continue;
    }
    if (tag) {
      checkContent = t.InRawText();
      auto kept = std::remove_if(tok.Attr.begin(), tok.Attr.end(),
                                 [&tok](const Attribute& a) { return isActiveAttribute(tok.Data, a); });
      if (kept != tok.Attr.end()) {
        tok.Attr.erase(kept, tok.Attr.end());
        out += TokenString(tok);
        continue;
      }
    }
    out += raw;
  }
  // The rest: bytes between tokens, then the tag that the end cut off, if any. A browser drops
  // such a tag too, but a page that shows the text goes on after it.
  const std::size_t cut = t.CutOff() ? t.Begin() : src.size();
  if (objects > 0) return out;
  out += src.substr(prev, cut - prev);
  if (cut < src.size()) {
    const std::string_view tail = src.substr(cut);
    if (activeTail(tail))
      dropped();
    else
      out += tail;
  }
  return out;
}

// "{{" written so that no template action remains and the text shows as written.
std::string withoutActions(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') {
      out += "{&#123;";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool cleanStrings(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      std::string c = RemoveActiveContent(std::string_view(s.data(), s.size()));
      if (c == std::string_view(s.data(), s.size())) return false;
      v.emplace_string().assign(c);
      return true;
    }
    case boost::json::kind::array: {
      bool changed = false;
      for (auto& e : v.get_array()) changed = cleanStrings(e) || changed;
      return changed;
    }
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool changed = false;
      boost::json::object rebuilt;
      for (auto& kv : o) {
        std::string_view key(kv.key().data(), kv.key().size());
        std::string k = RemoveActiveContent(key);
        changed = k != key || changed;
        changed = cleanStrings(kv.value()) || changed;
        rebuilt[k] = kv.value();
      }
      if (changed) o = std::move(rebuilt);
      return changed;
    }
    default: return false;
  }
}

}  // namespace

std::string RemoveActiveContent(std::string_view text) {
  std::string out = clean(text);
  if (out.find("{{") == npos) return out;
  // Readers put the asset address in place of "{{.BaseURL}}" and "<no value>" in place of any
  // other name: what they hand out must be as clean as what is stored.
  for (const char* base : {"", "https://asset.invalid/"}) {
    const std::string shown = util::TemplateReplace(out, {{"BaseURL", base}});
    if (shown != out && clean(shown) != shown) return withoutActions(out);
  }
  return out;
}

std::string RemoveActiveContentFromStored(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first != npos && (text[first] == '[' || text[first] == '{')) {
    auto v = json::parse(text);
    if (v && (v->is_array() || v->is_object()) && cleanStrings(*v)) {
      json::Writer w;
      w.value(*v);
      return RemoveActiveContent(w.str());
    }
  }
  return RemoveActiveContent(text);
}

}  // namespace cbt::collection::alpha::html
