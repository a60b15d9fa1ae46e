#include "collection/alpha/safe_html.hpp"

#include <cctype>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "collection/alpha/active_content.hpp"
#include "collection/alpha/active_rules.hpp"
#include "collection/alpha/html_token.hpp"
#include "util/json.hpp"
#include "util/template.hpp"

namespace cbt::collection::alpha::html {

namespace {

constexpr auto npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Mode { Fragment, SvgFile };

// An end tag may close open elements whose own end tag may be left out (a row's cells, a list's
// items) on its way to its own; no further than this many, so each costs a bounded step.
constexpr std::size_t kMostImpliedEnds = 16;
// Names in the subset are short: a longer one is refused before it is quoted in a refusal's text.
constexpr std::size_t kLongestName = kLongestSafeName;

class Check {
 public:
  Check(std::string_view s, Mode mode) : s_(s), mode_(mode) {}

  std::optional<std::string> Run() {
    if (std::memchr(s_.data(), 0, s_.size())) return "a NUL byte";
    if (mode_ == Mode::SvgFile && !declaration()) return why_;
    while (at_ < s_.size()) {
      const std::size_t next = s_.find_first_of(mode_ == Mode::SvgFile ? "<&>" : "<", at_);
      if (next == npos) {
        at_ = s_.size();
        break;
      }
      at_ = next;
      const char c = s_[at_];
      if (c == '&') {
        if (!xmlReference(at_)) return fail("a reference XML does not know");
        continue;
      }
      if (c == '>') {
        if (at_ >= 2 && s_.substr(at_ - 2, 2) == "]]") return fail("\"]]>\" in text");
        ++at_;
        continue;
      }
      if (mode_ == Mode::SvgFile && done_) return fail("markup after the svg element");
      if (mode_ == Mode::SvgFile && open_.empty() && !blanks(textFrom_, at_)) return fail("text outside the svg element");
      if (!markup()) return why_;
      textFrom_ = at_;
    }
    if (mode_ == Mode::SvgFile) {
      if (!done_) return fail("no whole svg element");
      if (!blanks(textFrom_, s_.size())) return fail("text after the svg element");
    }
    for (const auto& o : open_)
      if (o.element->space != Space::Html) return fail("<" + o.name + "> left open");
    return references();
  }

 private:
  struct Open {
    std::string name;
    const SafeElement* element;
    std::size_t referable = npos;  // where an svg element with an id begins
    std::string id;                // that id
    std::size_t usesBefore = 0;    // the uses before it
  };
  // The first svg element of an id: how many bytes it spans, whether it holds a use.
  struct Referable {
    std::size_t bytes;
    bool holdsUse;
  };
  struct Reference {
    std::string name;
    std::size_t at;
  };

  std::optional<std::string> fail(std::string what) {
    why_ = what + " at byte " + std::to_string(at_);
    return why_;
  }
  bool refuse(std::string what) {
    fail(std::move(what));
    return false;
  }

  bool blanks(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i)
      if (!isBlank(s_[i])) return false;
    return true;
  }

  Space space() const { return open_.empty() ? Space::Html : open_.back().element->space; }

  // "<?xml ...?>" at the very start of a file, holding no markup.
  bool declaration() {
    if (!s_.starts_with("<?xml")) return true;
    const auto end = s_.find("?>");
    if (end == npos || s_.substr(0, end).find_first_of("<>", 1) != npos) return refuse("an XML declaration");
    at_ = textFrom_ = end + 2;
    return true;
  }

  // "&amp;" and the four others, or a numeric reference of a character XML allows.
  bool xmlReference(std::size_t at) {
    const auto semi = s_.find(';', at);
    if (semi == npos || semi - at > 10) return false;
    const std::string_view name = s_.substr(at + 1, semi - at - 1);
    at_ = semi + 1;
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return true;
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 6) return false;
    unsigned long v = 0;
    for (char c : digits) {
      const char l = lower(c);
      const int d = isDigit(l) ? l - '0' : hex && l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    }
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
           (v >= 0x10000 && v <= 0x10FFFF);
  }

  // The references of an attribute's value decoded: as HTML decodes them, or XML's only.
  bool decoded(std::string_view raw, std::string& out) {
    if (mode_ == Mode::Fragment) {
      out = UnescapeString(raw, true);
      return true;
    }
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const auto semi = raw.find(';', i);
      if (semi == npos) return false;
      Check ref(raw, Mode::SvgFile);
      if (!ref.xmlReference(i)) return false;
      out += UnescapeString(raw.substr(i, semi + 1 - i), false);
      i = semi;
    }
    return true;
  }

  std::string name(std::size_t& p, bool attribute) const {
    std::string out;
    while (p < s_.size()) {
      const char c = s_[p];
      if (!(isLetter(c) || isDigit(c) || (attribute && (c == '-' || c == '_' || c == ':' || c == '.')))) break;
      out += lower(c);
      ++p;
    }
    return out;
  }

  bool markup() {
    const char next = at_ + 1 < s_.size() ? s_[at_ + 1] : '\0';
    if (isLetter(next)) return startTag();
    if (next == '/') return endTag();
    // a "<" no tokenizer reads as the start of a tag
    if (mode_ == Mode::Fragment && (next == ' ' || next == '\t' || next == '\n' || isDigit(next) || next == '=')) {
      ++at_;
      return true;
    }
    return refuse(next == '!' ? "a comment, CDATA section or doctype" : next == '?' ? "a processing instruction"
                                                                                 : "a \"<\" that is no tag");
  }

  bool startTag() {
    std::size_t p = at_ + 1;
    const std::string tag = name(p, false);
    if (p < s_.size() && !isBlank(s_[p]) && s_[p] != '>' && s_[p] != '/') return refuse("a tag name of other characters");
    if (tag.size() > kLongestName) return refuse("an element of a name longer than any of the subset");
    if (++tags_ > kMostTags) return refuse("more tags than a text may hold");
    if (!open_.empty() && open_.back().element->textOnly) return refuse("an element inside <" + open_.back().name + ">");
    if (mode_ == Mode::SvgFile && open_.empty() && tag != "svg") return refuse("a root other than svg");
    const SafeElement* e = SafeElementNamed(space(), tag);
    if (!e) return refuse("the element <" + tag + "> here");
    std::size_t attributes = 0;
    std::string value;
    bool selfClosing = false;
    std::optional<std::string> id;
    const bool use = e->space == Space::Svg && tag == "use";
    // A text's ids are the page's: any of its svg elements with an id may be the one a use of
    // another text draws, so each is held to the bounds. A file's are its own: the ones its uses
    // refer to are, when the file is read to its end.
    if (use && referable_ > 0 && mode_ == Mode::Fragment) return refuse("a <use> inside an svg element with an id");
    if (use) ++uses_;
    for (;;) {
      const std::size_t before = p;
      while (p < s_.size() && isBlank(s_[p])) ++p;
      if (p >= s_.size()) return refuse("a tag cut off by the end");
      if (s_[p] == '>') {
        ++p;
        break;
      }
      if (s_[p] == '/') {
        if (p + 1 >= s_.size() || s_[p + 1] != '>') return refuse("a \"/\" inside a tag");
        selfClosing = true;
        p += 2;
        break;
      }
      if (p == before) return refuse("attributes without a blank between them");
      if (!isLetter(s_[p])) return refuse("an attribute name of other characters");
      const std::string key = name(p, true);
      if (key.size() > kLongestName) return refuse("an attribute of a name longer than any of the subset");
      if (p >= s_.size() || s_[p] != '=') return refuse("the attribute " + key + " without a value");
      ++p;
      if (p >= s_.size() || (s_[p] != '"' && s_[p] != '\'')) return refuse("the attribute " + key + " unquoted");
      const char quote = s_[p++];
      const auto close = s_.find(quote, p);
      if (close == npos) return refuse("a value cut off by the end");
      const std::string_view raw = s_.substr(p, close - p);
      p = close + 1;
      if (raw.find_first_of("<>") != npos) return refuse("a \"<\" or \">\" inside the value of " + key);
      if (!decoded(raw, value)) return refuse("a reference XML does not know in the value of " + key);
      // a name written twice: the first is the attribute, as every parser reads it; each is checked
      if (++attributes > kMostAttributes) return refuse("more attributes on a tag than a text may hold");
      if (!IsSafeAttribute(e->space, tag, key, value)) return refuse("the attribute " + key + " of <" + tag + ">");
      if (e->space == Space::Svg && key == "id" && !id) id = value;
      if (use && (key == "href" || key == "xlink:href")) references_.push_back({std::string(SameTextReference(value)), at_});
    }
    if (selfClosing && mode_ == Mode::Fragment && e->space == Space::Html && !e->isVoid)
      return refuse("<" + tag + "/>, which opens it in HTML");
    const std::size_t from = at_;
    at_ = p;
    if (selfClosing || (e->isVoid && mode_ == Mode::Fragment)) {
      if (id && !referable(*id, at_ - from, false)) return false;
      if (mode_ == Mode::SvgFile && open_.empty()) done_ = true;
      return true;
    }
    if (e->formatting && ++formatting_ > kMostOpenFormatting) return refuse("more formatting elements open at once");
    open_.push_back({tag, e, id ? from : npos, id ? std::move(*id) : std::string(), uses_});
    if (open_.back().referable != npos) ++referable_;
    return true;
  }

  // An svg element with the id, of `bytes` from its start tag to its end: in a text, within the
  // bound a copy is held to; in a file, noted when it is the first of its id.
  bool referable(const std::string& id, std::size_t bytes, bool holdsUse) {
    if (mode_ == Mode::Fragment && bytes > kMostCopiedBytes)
      return refuse("an svg element with an id longer than a copy may be");
    ids_.emplace(id, Referable{bytes, holdsUse});
    return true;
  }

  // Every use refers to an svg element of the text with an id.
  std::optional<std::string> references() {
    for (const auto& r : references_) {
      const auto it = ids_.find(r.name);
      at_ = r.at;
      if (it == ids_.end()) return fail("a <use> of #" + r.name + ", which no svg element of the text is");
      if (it->second.bytes > kMostCopiedBytes) return fail("a <use> of #" + r.name + ", longer than a copy may be");
      if (it->second.holdsUse) return fail("a <use> of #" + r.name + ", which holds a use");
    }
    return std::nullopt;
  }

  bool endTag() {
    std::size_t p = at_ + 2;
    if (p >= s_.size() || !isLetter(s_[p])) return refuse("an end tag without a name");
    const std::string tag = name(p, false);
    if (tag.size() > kLongestName) return refuse("an end tag of a name longer than any of the subset");
    while (p < s_.size() && isBlank(s_[p])) ++p;
    if (p >= s_.size() || s_[p] != '>') return refuse("an end tag with more than its name");
    at_ = p + 1;
    if (open_.empty()) return refuse("</" + tag + "> with nothing open");
    std::size_t match = open_.size() - 1;
    if (open_[match].name != tag) {
      // only HTML elements whose end tag may be left out are closed on the way
      std::size_t steps = 0;
      while (open_[match].name != tag) {
        const SafeElement* e = open_[match].element;
        if (mode_ != Mode::Fragment || e->space != Space::Html || !e->impliedEnd || match == 0 ||
            ++steps > kMostImpliedEnds)
          return refuse("</" + tag + "> where <" + open_.back().name + "> is open");
        --match;
      }
      if (open_[match].element->space != Space::Html) return refuse("</" + tag + "> where <" + open_.back().name + "> is open");
    }
    for (std::size_t i = match; i < open_.size(); ++i) {
      if (open_[i].element->formatting) --formatting_;
      if (open_[i].referable == npos) continue;
      if (!referable(open_[i].id, at_ - open_[i].referable, uses_ > open_[i].usesBefore)) return false;
      --referable_;
    }
    open_.resize(match);
    if (mode_ == Mode::SvgFile && open_.empty()) done_ = true;
    return true;
  }

  std::string_view s_;
  Mode mode_;
  std::size_t at_ = 0;
  std::size_t textFrom_ = 0;
  std::size_t tags_ = 0;
  std::size_t formatting_ = 0;
  bool done_ = false;  // the svg root of a file closed
  std::size_t referable_ = 0;  // open svg elements with an id
  std::size_t uses_ = 0;
  std::unordered_map<std::string, Referable> ids_;  // of svg elements, the first of each
  std::vector<Reference> references_;  // of uses
  std::vector<Open> open_;
  std::string why_;
};

std::optional<std::string> outsideJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return OutsideSafeHtml(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (auto why = outsideJson(e)) return why;
      return std::nullopt;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (auto why = OutsideSafeHtml(std::string_view(kv.key().data(), kv.key().size()))) return "a name: " + *why;
        if (auto why = outsideJson(kv.value())) return why;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> OutsideSafeHtml(std::string_view text) { return Check(text, Mode::Fragment).Run(); }

std::optional<std::string> OutsideSafeSvgFile(std::string_view svg) { return Check(svg, Mode::SvgFile).Run(); }

namespace {

std::optional<std::string> outsideStored(std::string_view text) {
  if (auto why = OutsideSafeHtml(text)) return why;
  const StoredJson json = ReadStoredJson(text);
  if (json.reading == StoredJson::Reading::Unreadable) return std::string("JSON past the bounds the check reads");
  if (json.reading == StoredJson::Reading::Value)
    if (auto why = outsideJson(json.value)) return "inside the JSON text: " + *why;
  return std::nullopt;
}

// The length of the blank JavaScript's trim takes off at s[i] (white space and line ends: the
// ASCII ones, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF),
// or 0.
std::size_t trimmedAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && b(1) == 0xA0) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  if (c == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;
  return 0;
}

// The text less the blanks JavaScript's trim takes off its ends.
std::string_view trimmed(std::string_view s) {
  std::size_t from = 0;
  while (const std::size_t n = trimmedAt(s, from)) from += n;
  std::size_t to = s.size();
  while (to > from) {
    std::size_t n = 0;
    for (std::size_t k : {1, 2, 3})
      if (to >= from + k && trimmedAt(s, to - k) == k) n = k;
    if (n == 0) break;
    to -= n;
  }
  return s.substr(from, to - from);
}

// Whether JSON.parse reads the text: JSON's grammar alone, at any depth, with any four hex digits
// escaped and numbers of any size. Bytes that are no UTF-8 read as U+FFFD inside a string, as a
// browser decodes them. One pass with a stack of one byte a level.
bool readsAsJson(std::string_view s) {
  std::size_t i = 0;
  const auto blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > from;
  };
  const auto string = [&] {  // at its opening quote
    for (++i; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= s.size()) return false;
      if (s[i] == 'u') {
        for (int k = 0; k < 4; ++k)
          if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
      } else if (std::strchr("\"\\/bfnrt", s[i]) == nullptr || s[i] == '\0') {
        return false;
      }
    }
    return false;
  };
  const auto number = [&] {
    if (s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0')
      ++i;
    else if (!digits())
      return false;
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  };
  std::vector<char> open;  // '[' or '{' a level
  enum class Want { Value, ValueOrEnd, Name, NameOrEnd, After } want = Want::Value;
  for (;;) {
    blank();
    if (want == Want::After && open.empty()) return i == s.size();
    if (i >= s.size()) return false;
    const char c = s[i];
    switch (want) {
      case Want::ValueOrEnd:
        if (c == ']') {
          open.pop_back();
          ++i;
          want = Want::After;
          continue;
        }
        [[fallthrough]];
      case Want::Value:
        if (c == '[' || c == '{') {
          open.push_back(c);
          ++i;
          want = c == '[' ? Want::ValueOrEnd : Want::NameOrEnd;
          continue;
        }
        if (c == '"') {
          if (!string()) return false;
        } else if (c == '-' || isDigit(c)) {
          if (!number()) return false;
        } else {
          bool literal = false;
          for (std::string_view word : {"true", "false", "null"})
            if (!literal && s.substr(i, word.size()) == word) {
              i += word.size();
              literal = true;
            }
          if (!literal) return false;
        }
        want = Want::After;
        continue;
      case Want::NameOrEnd:
        if (c == '}') {
          open.pop_back();
          ++i;
          want = Want::After;
          continue;
        }
        [[fallthrough]];
      case Want::Name:
        if (c != '"' || !string()) return false;
        blank();
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        want = Want::Value;
        continue;
      case Want::After:
        if (c == ',') {
          want = open.back() == '[' ? Want::Value : Want::Name;
        } else if ((c == ']' && open.back() == '[') || (c == '}' && open.back() == '{')) {
          open.pop_back();
        } else {
          return false;
        }
        ++i;
        continue;
    }
  }
}

}  // namespace

StoredJson ReadStoredJson(std::string_view text) {
  const std::string_view core = trimmed(text);
  if (core.empty() || (core.front() != '[' && core.front() != '{')) return {};
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMostJsonDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(core, ec, {}, options);
  if (!ec) return {StoredJson::Reading::Value, std::move(v)};
  return {readsAsJson(core) ? StoredJson::Reading::Unreadable : StoredJson::Reading::None, {}};
}

std::optional<std::string> OutsideSafeStoredText(std::string_view text) {
  if (auto why = outsideStored(text)) return why;
  if (text.find("{{") == npos) return std::nullopt;
  // what readers hand out: the asset address put in, any other name as "<no value>"
  for (const char* base : {"", "https://asset.invalid/"}) {
    const std::string shown = util::TemplateReplace(text, {{"BaseURL", base}});
    if (shown == text) continue;
    if (auto why = outsideStored(shown)) return "as handed out: " + *why;
  }
  return std::nullopt;
}

}  // namespace cbt::collection::alpha::html
