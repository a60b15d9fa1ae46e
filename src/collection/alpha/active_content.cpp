#include "collection/alpha/active_content.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "collection/alpha/active_rules.hpp"
#include "collection/alpha/active_tree.hpp"
#include "collection/alpha/html_token.hpp"
#include "collection/alpha/safe_html.hpp"
#include "util/json.hpp"
#include "reader/pool/parse.hpp"
#include "util/template.hpp"

namespace cbt::collection::alpha::html {

namespace {

constexpr auto npos = std::string_view::npos;

// Whether the content of a raw-text or RCDATA element `element` reads as the same inert text when
// read as markup, as it is inside svg and math (and noscript's is by a browser without scripts):
// nothing in it but text and comments that close within it and that the rule table lets stand
// there. Anything else could hide or open tags there that this reading does not see.
bool inertAsMarkup(std::string_view content, std::string_view element) {
  if (content.find('<') == npos) return true;
  Tokenizer t(content);
  Token tok;
  while (t.Next(tok)) {
    if (tok.Type == TokenType::Text) continue;
    const std::string_view raw = content.substr(t.Begin(), t.End() - t.Begin());
    if (tok.Type == TokenType::Comment && raw.starts_with("<!--")) {
      const std::size_t close = raw.ends_with("-->") ? 3 : raw.ends_with("--!>") ? 4 : 0;
      if (close && raw.size() >= 4 + close && IsInertRawTextComment(element, raw.substr(4, raw.size() - 4 - close)))
        continue;
    }
    return false;
  }
  return !t.CutOff();
}

bool isVoidElement(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area", "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",      "image",   "img",   "input",
                                               "keygen", "link", "meta",    "param",   "source", "track",
                                               "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// Whether the tree a browser builds from the tokens kept so far has a current node in svg or
// math, where "<![CDATA[" opens a CDATA section. Follows the tree builder's rules for foreign
// content: svg and math open it, the HTML integration points (foreignObject, desc and title in
// svg, annotation-xml of an HTML encoding) and the text integration points of math (mi, mo, mn,
// ms, mtext) take HTML start tags, a start tag of the HTML block and phrase elements (and </p>,
// </br>) closes it. The HTML side is not built: an end tag closes the nearest open element of
// its name, stopping at an integration point.
class ForeignContent {
 public:
  bool Current() const { return !open_.empty() && open_.back().ns != Ns::Html; }

  void Start(const Token& tok) {
    const std::string& name = tok.Data;
    const bool selfClosing = tok.Type == TokenType::SelfClosingTag;
    if (inForeign(name)) {
      if (!breaksOut(tok)) {
        const Ns ns = name == "svg" && open_.back().name == "annotation-xml" ? Ns::Svg : open_.back().ns;
        if (!selfClosing) open_.push_back({name, ns, integrationPoint(ns, tok)});
        return;
      }
      popForeign();
    }
    if (name == "svg" || name == "math") {
      if (!selfClosing) open_.push_back({name, name == "svg" ? Ns::Svg : Ns::Math, false});
      return;
    }
    if (!isVoidElement(name)) open_.push_back({name, Ns::Html, false});
  }

  void End(const std::string& name) {
    // An end tag is looked for among the nearest open elements only, so that a deep text of
    // stray end tags costs no more than its length (the reading of "<![CDATA[" that depends on
    // this is safe either way).
    const std::size_t nearest = open_.size() > kSearched ? open_.size() - kSearched : 0;
    if (Current() && !(name == "p" || name == "br")) {
      for (std::size_t i = open_.size(); i-- > nearest;) {
        if (open_[i].ns == Ns::Html) break;  // the HTML rules take it from here
        if (open_[i].name == name) {
          open_.resize(i);
          return;
        }
      }
    }
    if (Current() && (name == "p" || name == "br")) popForeign();
    for (std::size_t i = open_.size(); i-- > std::min(nearest, open_.size());) {
      if (open_[i].ns == Ns::Html && open_[i].name == name) {
        open_.resize(i);
        return;
      }
      if (open_[i].integration) return;
    }
  }

 private:
  static constexpr std::size_t kSearched = 256;
  enum class Ns { Html, Svg, Math };
  struct Element {
    std::string name;
    Ns ns;
    bool integration;  // an HTML or text integration point
  };

  // Whether a start tag of this name is read by the rules for foreign content.
  bool inForeign(std::string_view name) const {
    if (!Current()) return false;
    const Element& e = open_.back();
    if (!e.integration) return true;
    if (e.ns == Ns::Math && e.name != "annotation-xml") return name == "mglyph" || name == "malignmark";
    return false;
  }

  static bool integrationPoint(Ns ns, const Token& tok) {
    const std::string& n = tok.Data;
    if (ns == Ns::Svg) return n == "foreignobject" || n == "desc" || n == "title";
    if (n == "mi" || n == "mo" || n == "mn" || n == "ms" || n == "mtext") return true;
    if (n != "annotation-xml") return false;
    for (const auto& a : tok.Attr) {
      if (a.Key != "encoding") continue;
      std::string v = a.Val;
      for (char& c : v) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      return v == "text/html" || v == "application/xhtml+xml";
    }
    return false;
  }

  static bool breaksOut(const Token& tok) {
    static constexpr std::string_view kNames[] = {
        "b",  "big", "blockquote", "body", "br",      "center", "code",  "dd",    "div",    "dl",
        "dt", "em",  "embed",      "h1",   "h2",      "h3",     "h4",    "h5",    "h6",     "head",
        "hr", "i",   "img",        "li",   "listing", "menu",   "meta",  "nobr",  "ol",     "p",
        "pre", "ruby", "s",        "small", "span",   "strong", "strike", "sub",  "sup",    "table",
        "tt", "u",   "ul",         "var"};
    if (std::find(std::begin(kNames), std::end(kNames), tok.Data) != std::end(kNames)) return true;
    if (tok.Data != "font") return false;
    return std::any_of(tok.Attr.begin(), tok.Attr.end(),
                       [](const Attribute& a) { return a.Key == "color" || a.Key == "face" || a.Key == "size"; });
  }


  // Closes foreign elements up to the nearest HTML element or integration point.
  void popForeign() {
    while (!open_.empty() && open_.back().ns != Ns::Html && !open_.back().integration) open_.pop_back();
  }

  std::vector<Element> open_;
};

// The tree builder's list of active formatting elements, followed in the token pass: what it
// holds is re-opened in every block that follows, so its length times the tags of the text is
// the tree's size. Kept as the tree builder keeps it, never shorter: a formatting start tag is
// added, and a fourth one identical to three already listed (the same name and attributes)
// replaces the earliest of them; an end tag, or an "a" start tag for an "a", takes the latest
// entry of its name out, unless the tree builder might keep it: when an element that bounds its
// scope (a table, a cell, an object, an svg or math integration point) or eight other blocks were
// opened after it, the adoption agency can leave it or a copy of it listed, so it stays counted.
// The length stays under kMostOpenFormatting, so each step costs at most that many comparisons.
class FormattingList {
 public:
  void Start(const Token& tok) {
    const std::string& name = tok.Data;
    if (isScope(name)) ++scopes_;
    if (isBlock(name)) ++blocks_;
    if (!isFormatting(name)) return;
    if (name == "a") End(name);
    Entry e{name, name, 0, scopes_, blocks_};
    for (const auto& a : tok.Attr) {
      e.key += '\0';
      e.key += a.Key;
      e.key += '=';
      e.key += a.Val;
    }
    e.hash = std::hash<std::string>{}(e.key);
    std::size_t same = 0, earliest = 0;
    for (std::size_t i = list_.size(); i-- > 0;) {
      if (list_[i].hash == e.hash && list_[i].key == e.key) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(earliest));
    list_.push_back(std::move(e));
    if (list_.size() > kMostOpenFormatting) throw ErrTooManyOpenFormatting;
  }

  void End(std::string_view name) {
    if (!isFormatting(name)) return;
    for (std::size_t i = list_.size(); i-- > 0;) {
      if (list_[i].name != name) continue;
      if (list_[i].scopes == scopes_ && blocks_ - list_[i].blocks < kBlocksKept)
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }

 private:
  // The adoption agency's outer loop runs eight times at most.
  static constexpr std::size_t kBlocksKept = 8;
  struct Entry {
    std::string name;
    std::string key;  // name and attributes as written
    std::size_t hash;
    std::size_t scopes, blocks;  // the counts below when it was listed
  };
  static bool isFormatting(std::string_view name) {
    static constexpr std::string_view kNames[] = {"a",      "b",     "big",    "code",   "em",
                                                  "font",   "i",     "nobr",   "s",      "small",
                                                  "strike", "strong", "tt",    "u"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  }
  // Elements that bound the scope in which an end tag finds its formatting element (cells and
  // objects also put a marker in the list).
  static bool isScope(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo",
        "mn",     "ms",      "mtext", "annotation-xml", "foreignobject", "desc", "title"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  }
  // The other special elements that stay open: a furthest block of the adoption agency.
  static bool isBlock(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "address", "article", "aside", "blockquote", "body", "button", "center", "colgroup", "dd",
        "details", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
        "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "iframe", "li",
        "listing", "main", "menu", "nav", "noembed", "noframes", "noscript", "ol", "p", "plaintext",
        "pre", "script", "section", "select", "style", "summary", "tbody", "textarea", "tfoot",
        "thead", "tr", "ul", "xmp"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  }
  std::vector<Entry> list_;
  std::size_t scopes_ = 0, blocks_ = 0;
};

// What makes the tree builder's work grow faster than the text, counted token by token before it
// sees the text: attributes on one tag (each compared with every one before it) and formatting
// elements open at once. Throws the refusal when a bound is passed.
class TreeCost {
 public:
  void Tag(const Token& tok) {
    if (tok.Attr.size() > kMostAttributes) throw ErrTooManyAttributes;
    if (tok.Type == TokenType::EndTag)
      formatting_.End(tok.Data);
    else
      formatting_.Start(tok);
  }

 private:
  FormattingList formatting_;
};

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
  std::string plugin;          // the plug-in element being removed with its content
  int plugins = 0;             // how many of them are open
  bool dropContent = false;    // the next text is the content of a removed script or iframe
  bool checkContent = false;   // the next text is the content of a kept raw-text element
  std::string rawElement;      // that element's name
  ForeignContent foreign;
  TreeCost cost;
  // A "<" of the text before a removed token would open a tag with what follows it.
  auto dropped = [&out] {
    if (!out.empty() && out.back() == '<') {
      out.back() = '&';
      out += "lt;";
    }
  };
  for (;;) {
    t.ReadCData(foreign.Current());
    if (!t.Next(tok)) break;
    const std::string_view gap = src.substr(prev, t.Begin() - prev);
    const std::string_view raw = src.substr(t.Begin(), t.End() - t.Begin());
    prev = t.End();
    const bool isText = tok.Type == TokenType::Text;
    const bool removeText = isText && dropContent;
    const bool checkText = isText && checkContent;
    dropContent = checkContent = false;
    const bool tag = tok.Type == TokenType::StartTag || tok.Type == TokenType::SelfClosingTag;
    if (tag || tok.Type == TokenType::EndTag) cost.Tag(tok);
    if (plugins > 0) {
      if (tag && tok.Data == plugin) ++plugins;
      if (tok.Type == TokenType::EndTag && tok.Data == plugin) --plugins;
      dropped();
      continue;
    }
    out += gap;
    // "<![CDATA[" is written in the normal form of the reading it has here: inside svg and math a
    // section, written as its text escaped; elsewhere a comment up to the first ">". Either is
    // the node a browser builds from it, and neither can be read the other way, as a section
    // kept as written could (one holding a ">" ends at one place as a comment and at another as
    // a section). No section is left for a tree builder either (gumbo aborts on some inside a
    // table). Raw text that begins so is no section: it is handled below with its element.
    if (raw.starts_with("<![CDATA[") && !removeText && !checkText && (isText || tok.Type == TokenType::Comment)) {
      out += TokenString(tok);
      continue;
    }
    if (isText) {
      if (removeText || (checkText && !inertAsMarkup(raw, rawElement))) {
        dropped();
        continue;
      }
      out += raw;
      continue;
    }
    if ((tag || tok.Type == TokenType::EndTag) && IsRemovedElement(tok.Data)) {
      if (tag && IsPluginElement(tok.Data)) {  // a self-closing one opens one too
        plugin = tok.Data;
        plugins = 1;
      }
      dropContent = tag && t.InRawText();
      dropped();
      continue;
    }
    if (tag) foreign.Start(tok);
    if (tok.Type == TokenType::EndTag) foreign.End(tok.Data);
    if (tag) {
      checkContent = t.InRawText();
      if (checkContent) rawElement = tok.Data;
      auto kept = std::remove_if(tok.Attr.begin(), tok.Attr.end(),
                                 [&tok](const Attribute& a) { return IsActiveAttribute(tok.Data, a.Key, a.Val); });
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
  if (plugins > 0) return out;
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

// The tree builder's work grows with the number of tags times the depth they reach, and a text
// may nest every tag it holds. A question text has no use for this many.
bool tooManyTags(std::string_view text) {
  std::size_t tags = 0;
  for (std::size_t at = text.find('<'); at != npos && at + 1 < text.size(); at = text.find('<', at + 1)) {
    const char c = text[at + 1];
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && ++tags > kMostTags) return true;
  }
  return false;
}

// The filter, then the tree a browser builds from what it kept: where that tree still holds
// active content, the text is written again from the tree without it, and filtered again, until
// both readings agree that nothing runs. A text that does not settle in a few rounds, or whose
// rebuilt form would be larger than the text sent, is refused.
Judged cleanTwice(std::string_view src) {
  if (tooManyTags(src)) throw ErrTooManyTags;
  Judged j;
  j.text = clean(src);
  if (j.text != src) j.how = Stored::WithoutActiveContent;
  for (int round = 0; round < 3; ++round) {
    if (j.text.find('<') == npos) return j;
    auto rebuilt = RebuildWithoutActiveContent(j.text, src.size());
    if (!rebuilt) return j;
    j.text = clean(*rebuilt);
    j.how = Stored::Rebuilt;
  }
  if (RebuildWithoutActiveContent(j.text, src.size())) throw reader::pool::ErrUnreadableHtml;
  return j;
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

// Judges every text inside a JSON value (names included), worst outcome first; true when one
// changed.
bool cleanStrings(boost::json::value& v, Stored& how) {
  auto judge = [&how](std::string_view text, std::string& out) {
    Judged j = JudgeText(text);
    if (j.how > how) how = j.how;
    const bool changed = j.text != text;
    out = std::move(j.text);
    return changed;
  };
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      std::string c;
      if (!judge(std::string_view(s.data(), s.size()), c)) return false;
      v.emplace_string().assign(c);
      return true;
    }
    case boost::json::kind::array: {
      bool changed = false;
      for (auto& e : v.get_array()) changed = cleanStrings(e, how) || changed;
      return changed;
    }
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool changed = false;
      boost::json::object rebuilt;
      for (auto& kv : o) {
        std::string_view key(kv.key().data(), kv.key().size());
        std::string k;
        changed = judge(key, k) || changed;
        changed = cleanStrings(kv.value(), how) || changed;
        rebuilt[k] = kv.value();
      }
      if (changed) o = std::move(rebuilt);
      return changed;
    }
    default: return false;
  }
}

}  // namespace

Judged JudgeText(std::string_view text) {
  Judged j = cleanTwice(text);
  if (j.text.find("{{") == npos) return j;
  // Readers put the asset address in place of "{{.BaseURL}}" and "<no value>" in place of any
  // other name: what they hand out must be as clean as what is stored.
  for (const char* base : {"", "https://asset.invalid/"}) {
    const std::string shown = util::TemplateReplace(j.text, {{"BaseURL", base}});
    if (shown != j.text && cleanTwice(shown).text != shown) {
      j.text = withoutActions(j.text);
      if (j.how == Stored::AsSent) j.how = Stored::WithoutActiveContent;
      return j;
    }
  }
  return j;
}

Judged JudgeStoredText(std::string_view text) {
  StoredJson json = ReadStoredJson(text);
  if (json.reading == StoredJson::Reading::Unreadable) throw ErrUnreadableJson;
  if (json.reading == StoredJson::Reading::Value) {
    Stored how = Stored::AsSent;
    if (cleanStrings(json.value, how)) {
      json::Writer w;
      w.value(json.value);
      Judged j = JudgeText(w.str());
      if (how > j.how) j.how = how;
      if (j.how == Stored::AsSent) j.how = Stored::WithoutActiveContent;
      return j;
    }
  }
  return JudgeText(text);
}

bool WithinTreeBounds(std::string_view text) {
  Tokenizer t(text);
  Token tok;
  TreeCost cost;
  try {
    while (t.Next(tok))
      if (tok.Type != TokenType::Text && tok.Type != TokenType::Comment && tok.Type != TokenType::Doctype) cost.Tag(tok);
  } catch (const domain::DomainError&) {
    return false;
  }
  return true;
}

const domain::DomainError* TextRefusalNamed(std::string_view name) {
  for (const domain::DomainError* e :
       {&ErrTooManyTags, &ErrTooManyOpenFormatting, &ErrTooManyAttributes, &ErrUnsafeText, &ErrUnreadableJson})
    if (e->name() == name) return e;
  return nullptr;
}

std::string RemoveActiveContent(std::string_view text) { return JudgeText(text).text; }

std::string RemoveActiveContentFromStored(std::string_view text) { return JudgeStoredText(text).text; }

namespace {

// A text outside the subset written into it: HTML from the tree a browser builds; a JSON array or
// object with each text inside it so written, and the whole written again with "<" escaped;
// template actions written as text where what readers hand out would not be in the subset.
std::string intoSubset(std::string_view text, std::size_t most) {
  std::string out;
  StoredJson json = ReadStoredJson(text);
  if (json.reading == StoredJson::Reading::Unreadable) throw ErrUnreadableJson;
  if (json.reading == StoredJson::Reading::Value) {
    std::function<void(boost::json::value&)> walk = [&](boost::json::value& e) {
      auto conform = [&](std::string_view s) { return IsSafeHtml(s) ? std::string(s) : RebuildInSafeSubset(s, most); };
      if (e.is_string()) {
        const auto& s = e.get_string();
        std::string c = conform(std::string_view(s.data(), s.size()));
        e.emplace_string().assign(c);
      } else if (e.is_array()) {
        for (auto& x : e.get_array()) walk(x);
      } else if (e.is_object()) {
        boost::json::object rebuilt;
        for (auto& kv : e.get_object()) {
          walk(kv.value());
          rebuilt[conform(std::string_view(kv.key().data(), kv.key().size()))] = kv.value();
        }
        e.get_object() = std::move(rebuilt);
      }
    };
    walk(json.value);
    json::Writer w;
    w.value(json.value);
    out = w.str();
  } else {
    out = IsSafeHtml(text) ? std::string(text) : RebuildInSafeSubset(text, most);
  }
  if (out.find("{{") != npos && !IsSafeStoredText(out)) out = withoutActions(out);
  return out;
}

}  // namespace

Judged JudgeIntoSafeSubset(std::string_view text) {
  Judged j = JudgeStoredText(text);
  const std::string_view judged = j.how == Stored::AsSent ? text : std::string_view(j.text);
  if (IsSafeStoredText(judged)) return j;
  std::string written = intoSubset(judged, text.size());
  if (!IsSafeStoredText(written)) throw ErrUnsafeText;
  j.text = std::move(written);
  j.how = Stored::Rebuilt;
  return j;
}

}  // namespace cbt::collection::alpha::html
