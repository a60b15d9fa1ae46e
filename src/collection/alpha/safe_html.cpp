#include "collection/alpha/safe_html.hpp"

#include <cstring>
#include <vector>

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
      return std::nullopt;
    }
    for (const auto& o : open_)
      if (o.element->space != Space::Html) return fail("<" + o.name + "> left open");
    return std::nullopt;
  }

 private:
  struct Open {
    std::string name;
    const SafeElement* element;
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
    }
    if (selfClosing && mode_ == Mode::Fragment && e->space == Space::Html && !e->isVoid)
      return refuse("<" + tag + "/>, which opens it in HTML");
    at_ = p;
    if (selfClosing || (e->isVoid && mode_ == Mode::Fragment)) {
      if (mode_ == Mode::SvgFile && open_.empty()) done_ = true;
      return true;
    }
    if (e->formatting && ++formatting_ > kMostOpenFormatting) return refuse("more formatting elements open at once");
    open_.push_back({tag, e});
    return true;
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
    for (std::size_t i = match; i < open_.size(); ++i)
      if (open_[i].element->formatting) --formatting_;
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
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first != npos && (text[first] == '[' || text[first] == '{')) {
    auto v = json::parse(text);
    if (v && (v->is_array() || v->is_object()))
      if (auto why = outsideJson(*v)) return "inside the JSON text: " + *why;
  }
  return std::nullopt;
}

}  // namespace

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
