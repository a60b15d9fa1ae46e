/*
 * Merges Word's layered formatting into the values one run or paragraph ends up with, and turns
 * picture frames into img attributes. The Formats constructor resolves each style's basedOn chain
 * once and copies the result, so the later queries are plain map lookups that don't need the
 * styles record any more. Of stacks those results, keeps an unset property apart from one set to
 * false until the end, and then reduces them to plain flags and CSS colours. FrameOf and VmlFrame
 * bring two picture notations to the same Frame, with its rotation in 0 to 360 degrees, which
 * ImageAttributes writes as size, transform and margins.
 */
#include "reader/word/formatting.hpp"
#include "reader/word/records/vml_style.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace cbt::reader::word::formatting {
namespace {

using word::records::SeldonRuneStyle;

// Styles based on styles: deep enough for any real document, bounded against a crafted loop.
constexpr std::size_t kMaxChain = 32;
constexpr double kPi = 3.14159265358979323846;

// The properties `over` gives replace those of `base`.
void overlay(SeldonRuneStyle& base, const SeldonRuneStyle& over) {
  // An unset property leaves the base as it is, while one set to false is still a value: a run
  // with strike off clears the strike of its style.
  auto take = [](auto& into, const auto& from) {
    if (from) into = from;
  };
  take(base.Rtl, over.Rtl);
  take(base.Strike, over.Strike);
  take(base.DStrike, over.DStrike);
  take(base.Caps, over.Caps);
  take(base.SmallCaps, over.SmallCaps);
  take(base.Color, over.Color);
  take(base.Highlight, over.Highlight);
  take(base.Shading, over.Shading);
}

// A colour written as six hexadecimal digits, as CSS writes it; "" for "auto" or anything else.
std::string hexColor(std::string_view v) {
  // "auto" has four characters and fails here; "ff0000" passes and comes out as "#FF0000".
  if (v.size() != 6) return {};
  std::string out = "#";
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    // One letter case for all colours lets Of recognise white by comparing with "#FFFFFF".
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Word's highlight colours by name; "" for "none" and names it does not have.
std::string highlightColor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kColors[] = {
      {"yellow", "#FFFF00"},    {"green", "#00FF00"},      {"cyan", "#00FFFF"},       {"magenta", "#FF00FF"},
      {"blue", "#0000FF"},      {"red", "#FF0000"},        {"darkBlue", "#000080"},   {"darkCyan", "#008080"},
      {"darkGreen", "#008000"}, {"darkMagenta", "#800080"}, {"darkRed", "#800000"},   {"darkYellow", "#808000"},
      {"darkGray", "#808080"},  {"lightGray", "#C0C0C0"},  {"black", "#000000"},     {"white", "#FFFFFF"}};
  for (const auto& [n, c] : kColors)
    if (n == name) return std::string(c);
  return {};
}

// A number as CSS takes it: at most two decimals, no trailing zeros.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  // The zeros are cut first, then the bare point: "90.00" becomes "90." and then "90", while
  // "22.50" becomes "22.5". The point stops the loop, so the zeros of "100" stay.
  if (out.back() == '.') out.pop_back();
  // A tiny negative such as -0.001 prints as "-0.00" and is cut down to "-0".
  return out == "-0" ? "0" : out;
}

// A size in pixels within bounds: at least one pixel for a side the document gives any size.
long pixels(double v) {
  // Written as a negation so that NaN gives 0 as well as zero and negative sizes.
  if (!(v > 0)) return 0;
  // 0.3 rounds to 0 and is raised to 1, so a very thin picture still counts as sized.
  return static_cast<long>(std::clamp(std::llround(v), 1LL, 100000LL));
}

}  // namespace

std::string RunFormat::Css() const {
  std::string out;
  auto add = [&](std::string_view decl) { out += (out.empty() ? "" : "; ") + std::string(decl); };
  if (!color.empty()) add("color: " + color);
  if (!background.empty()) add("background-color: " + background);
  // Full capitals win over small ones when both are set.
  if (smallCaps && !caps) add("font-variant: small-caps");
  return out;
}

Formats::Formats(const word::records::SeldonStyles& styles) {
  if (styles.DefaultRun) defaultRun_ = *styles.DefaultRun;
  defaultBidi_ = styles.DefaultBidi;
  // These pointers refer into the styles argument and are used during construction alone; what is
  // kept in the members is copied.
  std::unordered_map<std::string, const word::records::SeldonStyle*> paragraphs, characters;  // of repeated ids the later
  for (const auto& st : styles.Styles) {
    if (st.Type == "character") {
      characters.insert_or_assign(st.ID, &st);
    } else if (st.Type.empty() || st.Type == "paragraph") {
      paragraphs.insert_or_assign(st.ID, &st);
      // If several paragraph styles are marked default, the last one stands.
      if (st.Default) defaultParagraph_ = st.ID;
    }
  }
  auto resolve = [](const std::unordered_map<std::string, const word::records::SeldonStyle*>& byId,
                    std::unordered_map<std::string, Resolved>& into) {
    for (const auto& [id, first] : byId) {
      std::vector<const word::records::SeldonStyle*> chain;
      // A loop in basedOn ends at kMaxChain entries, and an unknown or empty parent id ends the
      // chain at once. In a longer chain the most distant ancestors are left out.
      for (const word::records::SeldonStyle* st = first; st && chain.size() < kMaxChain;) {
        chain.push_back(st);
        auto next = byId.find(st->BasedOn);
        st = st->BasedOn.empty() || next == byId.end() ? nullptr : next->second;
      }
      Resolved r;
      // The chain runs from the style to its root, so it is applied backwards: the root first, the
      // style itself last, and the nearer value wins.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->Bidi) r.bidi = (*it)->Bidi;
        if ((*it)->Run) overlay(r.run, *(*it)->Run);
      }
      into.emplace(id, std::move(r));
    }
  };
  resolve(paragraphs, paragraph_);
  resolve(characters, character_);
}

const Formats::Resolved* Formats::paragraphStyle(const word::records::SeldonParagraph& p) const {
  // A paragraph that names no style takes the default one. A name that is not among the styles
  // gives null, and callers then go on without a style layer.
  const std::string& id = p.Style && !p.Style->ParagraphType.Val.empty() ? p.Style->ParagraphType.Val : defaultParagraph_;
  auto it = paragraph_.find(id);
  return it == paragraph_.end() ? nullptr : &it->second;
}

bool Formats::RightToLeft(const word::records::SeldonParagraph& p) const {
  // An explicit false counts as an answer here, so a paragraph can read left to right inside a
  // right-to-left style.
  if (p.Style && p.Style->Bidi) return *p.Style->Bidi;
  if (const auto* st = paragraphStyle(p); st && st->bidi) return *st->bidi;
  return defaultBidi_.value_or(false);
}

RunFormat Formats::Of(const word::records::SeldonParagraph& p, const word::records::SeldonRune& r) const {
  // Starts from a copy of the defaults; the order of the overlays below is the precedence, weakest
  // first.
  SeldonRuneStyle st = defaultRun_;
  if (const auto* ps = paragraphStyle(p)) overlay(st, ps->run);
  if (r.Style && !r.Style->CharStyle.empty())
    if (auto it = character_.find(r.Style->CharStyle); it != character_.end()) overlay(st, it->second.run);
  if (r.Style) overlay(st, *r.Style);
  RunFormat out;
  out.rtl = st.Rtl.value_or(false);
  out.strike = st.Strike.value_or(false) || st.DStrike.value_or(false);
  out.caps = st.Caps.value_or(false);
  out.smallCaps = st.SmallCaps.value_or(false);
  // Converted after the merge, so "auto" on the run replaces a red from its style and then yields
  // no colour.
  if (st.Color) out.color = hexColor(*st.Color);
  if (out.color == "#000000") out.color.clear();  // the page's own text colour
  // a highlight is drawn over the shading
  if (st.Highlight) out.background = highlightColor(*st.Highlight);
  // Shading counts when the highlight is absent, "none" or unknown. A white highlight is not empty
  // yet, so it still hides the shading before the next line clears it.
  if (out.background.empty() && st.Shading) out.background = hexColor(*st.Shading);
  if (out.background == "#FFFFFF") out.background.clear();  // the page's own
  return out;
}

std::string Capitals(std::string_view utf8) {
  // Text that is not valid UTF-8 can't go through the Unicode mapping, so it is raised byte by
  // byte.
  if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) {
    std::string out(utf8);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  // GLib allocates the result, which may be longer than the input; the pointer frees it with
  // g_free.
  std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(utf8.data(), static_cast<gssize>(utf8.size())), g_free);
  return upper ? std::string(upper.get()) : std::string(utf8);
}

Frame FrameOf(const word::records::SeldonPicStyleXFrame& xfrm) {
  Frame f;
  // EMU: 914400 to the inch, CSS 96 pixels to the inch
  f.width = pixels(static_cast<double>(xfrm.Ext.Cx) / 9525.0);
  f.height = pixels(static_cast<double>(xfrm.Ext.Cy) / 9525.0);
  // Rot is in 1/60000 of a degree, 21600000 to a full turn. The remainder keeps its sign, so 360
  // is added and reduced again: -5400000 gives -90 and then 270.
  f.rotation = std::fmod(static_cast<double>(xfrm.Rot % 21600000) / 60000.0 + 360.0, 360.0);
  f.flipH = xfrm.FlipH;
  f.flipV = xfrm.FlipV;
  return f;
}

Frame VmlFrame(std::string_view style, long width, long height) {
  Frame f;
  f.width = width;
  f.height = height;
  word::records::ForEachVmlStyleDeclaration(style, [&](std::string_view name, std::string_view value) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (name == "rotation") {
      // degrees, or 1/65536 of a degree with the suffix "fd"
      std::string v(value);
      // With the suffix, "5898240fd" is 5898240 / 65536 = 90 degrees.
      const bool fixed = v.ends_with("fd");
      if (fixed) v.resize(v.size() - 2);
      char* end = nullptr;
      const double n = std::strtod(v.c_str(), &end);
      // The whole value must be a finite number of reasonable size; otherwise the rotation keeps
      // the value it had.
      if (end != v.c_str() && *end == '\0' && std::isfinite(n) && std::abs(n) < 1e12)
        f.rotation = std::fmod(std::fmod(fixed ? n / 65536.0 : n, 360.0) + 360.0, 360.0);
    } else if (name == "flip") {
      f.flipH = value.find('x') != std::string_view::npos;
      f.flipV = value.find('y') != std::string_view::npos;
    }
  });
  return f;
}

std::string ImageAttributes(const Frame& frame) {
  std::string out;
  const bool sized = frame.width > 0 && frame.height > 0;
  if (sized) out += " width='" + std::to_string(frame.width) + "' height='" + std::to_string(frame.height) + "'";
  std::string transform;
  // Turns that would print as 0 or 360 at two decimals count as none.
  const bool turned = std::abs(frame.rotation) >= 0.005 && std::abs(frame.rotation - 360) >= 0.005;
  if (turned) transform += "rotate(" + number(frame.rotation) + "deg)";
  // CSS applies the rightmost function first, so the mirrors are written after the rotation to
  // take effect before it.
  if (frame.flipH) transform += std::string(transform.empty() ? "" : " ") + "scaleX(-1)";
  if (frame.flipV) transform += std::string(transform.empty() ? "" : " ") + "scaleY(-1)";
  if (transform.empty()) return out;
  std::string style = "transform: " + transform;
  if (turned && sized) {
    // a transform takes no room of its own: the margins give the picture the room of its turned
    // outline, centred where the unturned one stands
    const double a = frame.rotation * kPi / 180;
    // a quarter turn's sine and cosine exactly, so that its margins are even
    auto exact = [](double v) { return std::abs(v) < 1e-9 ? 0.0 : std::abs(v) > 1 - 1e-9 ? 1.0 : std::abs(v); };
    const double c = exact(std::cos(a)), s = exact(std::sin(a));
    const double w = static_cast<double>(frame.width), h = static_cast<double>(frame.height);
    // Half of what the turned outline gains on each axis goes to either side. A 200 by 100 picture
    // turned by 90 degrees has s = 1 and c = 0: vertical (200 - 100) / 2 = 50, horizontal (100 -
    // 200) / 2 = -50. A half turn gives 0 for both and no margin is written.
    const long vertical = std::lround((w * s + h * c - h) / 2), horizontal = std::lround((w * c + h * s - w) / 2);
    if (vertical || horizontal)
      style += "; margin: " + std::to_string(vertical) + "px " + std::to_string(horizontal) + "px";
  }
  return out + " style='" + style + "'";
}

}  // namespace cbt::reader::word::formatting
