#include "reader/word/document.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "collection/alpha/html_token.hpp"
#include "domain/document_bounds.hpp"
#include "reader/word/records/parts.hpp"
#include "reader/word/records/notes.hpp"
#include "reader/jobs/document_job.hpp"
#include "reader/word/formatting.hpp"
#include "reader/word/math.hpp"
#include "reader/word/objects.hpp"
#include "reader/word/pictures.hpp"
#include "reader/word/shape_drawing.hpp"
#include "util/strings.hpp"

namespace cbt::reader::word {
namespace {

constexpr jobs::ImageStepTags kTags{"[ID:1715992129]", "[ID:1715992142]", "[ID:1715992155]", "[ID:1715992170]"};
constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kRelationshipsPart = "word/_rels/document.xml.rels";
constexpr std::string_view kNumberingPart = "word/numbering.xml";
constexpr std::string_view kStylesPart = "word/styles.xml";
constexpr std::string_view kFootnotesPart = "word/footnotes.xml";
constexpr std::string_view kEndnotesPart = "word/endnotes.xml";
constexpr std::string_view kThemePart = "word/theme/theme1.xml";
constexpr std::size_t kLevels = 9;  // ilvl 0 to 8

using namespace dto;
using namespace records;
namespace html = collection::alpha::html;

// The entry name with every "word/" removed: relationship targets are relative to word/.
std::string imageKey(std::string_view name) {
  std::string out;
  constexpr std::string_view cut = "word/";
  std::size_t from = 0;
  for (std::size_t hit; (hit = name.find(cut, from)) != std::string_view::npos; from = hit + cut.size())
    out += name.substr(from, hit - from);
  out += name.substr(from);
  return out;
}

// A relationship target as an image key: relative to word/ ("media/a.png"), also when written as
// a package-absolute ("/word/media/a.png") or dotted ("./media/a.png") path.
std::string targetKey(std::string_view target) {
  while (target.starts_with("./") || target.starts_with("/")) target.remove_prefix(target[0] == '/' ? 1 : 2);
  return imageKey(target);
}

// A decimal attribute as written by word processors; anything else is 0.
long levelOf(std::string_view v) {
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n >= static_cast<long>(kLevels)) return 0;
  }
  return n;
}

std::string roman(long n, bool upper) {
  static constexpr std::pair<int, const char*> kDigits[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"},
                                                             {100, "c"},  {90, "xc"},  {50, "l"},  {40, "xl"},
                                                             {10, "x"},   {9, "ix"},   {5, "v"},   {4, "iv"},
                                                             {1, "i"}};
  std::string out;
  for (const auto& [v, d] : kDigits)
    for (; n >= v; n -= v) out += d;
  if (upper)
    for (auto& c : out) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A list number in the level's format, as Word shows it; formats it does not know are decimal.
std::string formatNumber(long n, std::string_view fmt) {
  if (fmt == "none") return {};
  if ((fmt == "lowerLetter" || fmt == "upperLetter") && n > 0) {
    // a..z, then aa..zz, aaa..: the letter repeated once more for every round
    const char letter = static_cast<char>((fmt == "lowerLetter" ? 'a' : 'A') + (n - 1) % 26);
    return std::string(std::min<std::size_t>(static_cast<std::size_t>((n - 1) / 26 + 1), 64), letter);
  }
  if ((fmt == "lowerRoman" || fmt == "upperRoman") && n > 0 && n < 4000) return roman(n, fmt == "upperRoman");
  if (fmt == "decimalZero" && n >= 0 && n < 10) return "0" + std::to_string(n);
  return std::to_string(n);
}

// The document's automatic lists (word/numbering.xml): a paragraph whose numbering, its own or its
// style's (through basedOn), names a list gets that list's marker for its level: the level text
// ("%1.", "%1.%2)") with decimal, letter or roman numbers, or for a bullet format the level text
// as its font draws it (Symbol's U+F0B7 is "•", Wingdings' U+F0A7 "▪", Courier New's "o" the white
// bullet "◦"). A list (num) uses a definition (abstractNum), or the definition of the numbering
// style its definition links to (numStyleLink); every list over one definition shares its
// counters, as the word processor counts them: two lists of one definition number on from each
// other, and a list starts again only where its start override says so (lvlOverride/startOverride,
// from the first paragraph of that list at that level). A level the list defines whole
// (lvlOverride/lvl) shows that list's items in its own format and counts on with the others: its
// own start counts only where the counter has not started. A counter per definition and level
// runs over the whole document, deeper levels restarting when a shallower one advances, or only
// when one as shallow as their lvlRestart names does (never for 0). Paragraphs it does not number,
// and every paragraph of a package without a numbering part, keep the older rule of
// "ListParagraph" items.
//
// Definitions are kept once, however many lists share them, and the marker text is bounded: a
// level text longer than a word processor writes, or markers adding up to more text than the
// document holds, refuse the document.
class Lists {
 public:
  struct Item {
    std::string marker;  // the substituted level text, or the bullet as its font draws it
    bool bullet = false;
    // the marker without the level text's own characters before its first number and after its
    // last ("A" of "A.", "1.2" of "(1.2)"): the option's letter that a key cell gives
    std::string number;
    // a bullet's characters that its symbol font has no Unicode character for
    const std::vector<records::fonts::Unmapped>* unmapped = nullptr;
  };

  Lists() = default;
  // `documentBytes`: the size of the document part, which bounds the markers' text.
  Lists(const SeldonNumbering& numbering, const SeldonStyles& styles, std::size_t documentBytes)
      : present_(true), budget_(std::max(kMinMarkerBudget, documentBytes)) {
    std::unordered_map<std::string, std::string> numberingStyles;  // numbering style id -> numId
    for (const auto& st : styles.Styles) {
      if (st.Type == "numbering") {
        if (st.NumPr) numberingStyles.insert_or_assign(st.ID, st.NumPr->NumId.Val);
        continue;
      }
      if (!st.Type.empty() && st.Type != "paragraph") continue;
      styles_.insert_or_assign(st.ID, st);
      if (st.Default) default_ = st.ID;
    }
    std::unordered_map<std::string, std::size_t> byId;  // abstractNumId -> definition
    std::vector<std::string> links;                     // numStyleLink of each definition
    for (const auto& a : numbering.AbstractNums) {
      Definition d;
      for (const auto& l : a.Levels) {
        if (l.Ilvl < 0 || l.Ilvl >= static_cast<std::int64_t>(kLevels)) continue;
        d.levels[static_cast<std::size_t>(l.Ilvl)] = levelFrom(l);
      }
      auto [it, added] = byId.try_emplace(a.ID, definitions_.size());
      if (added) {
        definitions_.push_back(std::move(d));
        links.push_back(a.NumStyleLink);
      } else {  // of repeated ids the later counts
        definitions_[it->second] = std::move(d);
        links[it->second] = a.NumStyleLink;
      }
    }
    std::unordered_map<std::string, std::string> abstractOf;  // numId -> abstractNumId
    for (const auto& num : numbering.Nums) abstractOf.insert_or_assign(num.ID, num.AbstractNumID);
    // numStyleLink: the definition is the one of the list that the numbering style names
    auto resolve = [&](std::size_t d) {
      for (int hops = 0; hops < 8 && !links[d].empty(); ++hops) {
        auto style = numberingStyles.find(links[d]);
        if (style == numberingStyles.end()) break;
        auto num = abstractOf.find(style->second);
        if (num == abstractOf.end()) break;
        auto next = byId.find(num->second);
        if (next == byId.end() || next->second == d) break;
        d = next->second;
      }
      return d;
    };
    for (const auto& num : numbering.Nums) {
      auto it = byId.find(num.AbstractNumID);
      if (it == byId.end()) continue;
      List& list = lists_[num.ID];
      list = List{resolve(it->second), {}, {}, {}};
      for (const auto& o : num.Overrides) {
        if (o.Ilvl < 0 || o.Ilvl >= static_cast<std::int64_t>(kLevels)) continue;
        const auto at = static_cast<std::size_t>(o.Ilvl);
        // a whole level of the list's own replaces the definition's format; only a start override
        // starts it again
        if (o.Level) list.own[at] = levelFrom(*o.Level);
        if (o.StartOverride) list.restart[at] = startOf(*o.StartOverride);
      }
    }
    counters_.resize(definitions_.size());
  }

  // The list item a paragraph is, numbered now; nullopt when the document has no numbering part
  // or the paragraph belongs to no list it defines.
  std::optional<Item> Number(const SeldonParagraph& p) {
    if (!present_) return std::nullopt;
    std::string numId, ilvl;
    if (p.Style && p.Style->NumPr) {
      numId = p.Style->NumPr->NumId.Val;
      ilvl = p.Style->NumPr->Ilvl.Val;
    }
    // what the paragraph leaves open comes from its style and the styles it is based on
    const SeldonStyle* st = style(p.Style ? p.Style->ParagraphType.Val : std::string());
    for (int hops = 0; st && hops < 32 && (numId.empty() || ilvl.empty()); ++hops) {
      if (st->NumPr) {
        if (numId.empty()) numId = st->NumPr->NumId.Val;
        if (ilvl.empty()) ilvl = st->NumPr->Ilvl.Val;
      }
      st = st->BasedOn.empty() ? nullptr : style(st->BasedOn);
    }
    auto it = lists_.find(numId);
    if (it == lists_.end()) return std::nullopt;  // numId 0 (numbering removed) among them
    List& list = it->second;
    const auto level = static_cast<std::size_t>(levelOf(ilvl));
    const auto& shared = definitions_[list.definition].levels;
    // the list's own level where it overrides one, else the definition's
    auto levelDef = [&](std::size_t l) -> const std::optional<Level>& { return list.own[l] ? list.own[l] : shared[l]; };
    const auto& def = levelDef(level);
    if (!def) return std::nullopt;
    auto& counts = counters_[list.definition];
    if (list.restart[level] && !list.restarted[level]) {
      counts[level] = *list.restart[level];
      list.restarted[level] = true;
    } else {
      counts[level] = counts[level] ? *counts[level] + 1 : def->start;
    }
    // a deeper level starts again after an item of a shallower one, or only after one of the level
    // its lvlRestart names (1-based), or never (0)
    for (std::size_t deeper = level + 1; deeper < kLevels; ++deeper) {
      const auto& d = levelDef(deeper);
      bool restart = true;
      if (d && d->restart && *d->restart < static_cast<long>(deeper) + 1)
        restart = *d->restart != 0 && static_cast<long>(level) <= *d->restart - 1;
      if (restart) counts[deeper].reset();
    }
    if (characters(def->text) > kMaxLevelText) throw domain::ErrImportListTextTooLong;
    if (def->fmt == "bullet") {
      markers_ += def->text.size();
      if (markers_ > budget_) throw domain::ErrImportListTextTooMuch;
      return Item{def->text, true, {}, &def->unmapped};
    }
    std::string marker;
    std::optional<std::size_t> first;  // where the first number begins in the marker
    std::size_t last = 0;              // where the last one ends
    for (std::size_t i = 0; i < def->text.size(); ++i) {
      const char c = def->text[i];
      if (c == '%' && i + 1 < def->text.size() && def->text[i + 1] >= '1' && def->text[i + 1] <= '9') {
        const auto l = static_cast<std::size_t>(def->text[++i] - '1');
        const auto& ldef = levelDef(l);
        const long n = counts[l] ? *counts[l] : (ldef ? ldef->start : 0);
        if (!first) first = marker.size();
        marker += formatNumber(n, ldef ? std::string_view(ldef->fmt) : std::string_view("decimal"));
        last = marker.size();
      } else {
        marker += c;
      }
    }
    markers_ += marker.size();
    if (markers_ > budget_) throw domain::ErrImportListTextTooMuch;
    std::string number = first ? marker.substr(*first, last - *first) : marker;
    return Item{std::move(marker), false, std::move(number)};
  }

 private:
  struct Level {
    long start = 0;
    std::string fmt, text;  // a bullet's text as its font draws it
    std::optional<long> restart;  // lvlRestart
    std::vector<records::fonts::Unmapped> unmapped;  // of a bullet's text
  };
  static Level levelFrom(const SeldonNumLevel& l) {
    std::optional<long> restart;
    if (l.Restart) restart = static_cast<long>(std::clamp<std::int64_t>(*l.Restart, 0, kLevels));
    Level out{startOf(l.Start.value_or(0)), l.NumFmt, l.LvlText, restart, {}};
    if (out.fmt != "bullet") return out;
    using records::fonts::SymbolFont;
    const SeldonRuneStyle fonts = l.Run.value_or(SeldonRuneStyle{});
    const bool symbols = records::fonts::SymbolFontNamed(fonts.FontAscii) != SymbolFont::None ||
                         records::fonts::SymbolFontNamed(fonts.FontHAnsi) != SymbolFont::None ||
                         records::fonts::SymbolFontNamed(fonts.FontCs) != SymbolFont::None;
    if (out.text == "o" && util::IEqualsAscii(util::TrimSpace(fonts.FontAscii), "Courier New")) {
      // Word's own bullet of a list's second level: the letter "o" of Courier New, a small circle
      out.text = "\u25E6";
    } else if (symbols) {
      out.text = ShownInFonts(out.text, fonts, out.unmapped);
    } else {
      // a symbol code without its font: Word writes its bullets so in Symbol (U+F0B7 "•")
      out.text = records::fonts::MapTyped(
          out.text, [](char32_t c) { return c >= 0xF000 ? SymbolFont::Symbol : SymbolFont::None; }, out.unmapped);
    }
    return out;
  }
  struct Definition {
    std::array<std::optional<Level>, kLevels> levels;
  };
  struct List {
    std::size_t definition = 0;
    std::array<std::optional<Level>, kLevels> own;      // levels the list overrides whole
    std::array<std::optional<long>, kLevels> restart;  // start overrides
    std::array<bool, kLevels> restarted{};             // applied at the list's first item of the level
  };

  // Word's binary format indexes the level placeholders of a level text with one byte each, so
  // no level text a word processor saves is longer than this; its dialog allows far less.
  static constexpr std::size_t kMaxLevelText = 255;
  // Markers are a few characters for a paragraph that takes tens of bytes of the document part:
  // more marker text than the part holds (and this much for a small document) is no document a
  // word processor wrote.
  static constexpr std::size_t kMinMarkerBudget = 64 * 1024;

  // A start value within bounds that counting on from it cannot overflow.
  static long startOf(std::int64_t v) { return static_cast<long>(std::clamp<std::int64_t>(v, 0, 1'000'000'000)); }

  static std::size_t characters(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }

  // A paragraph without a style has the default paragraph style.
  const SeldonStyle* style(const std::string& id) const {
    auto it = styles_.find(id.empty() ? default_ : id);
    return it == styles_.end() ? nullptr : &it->second;
  }

  bool present_ = false;
  std::size_t budget_ = 0, markers_ = 0;
  std::vector<Definition> definitions_;
  std::unordered_map<std::string, List> lists_;
  std::unordered_map<std::string, SeldonStyle> styles_;
  std::string default_;
  std::vector<std::array<std::optional<long>, kLevels>> counters_;  // per definition
};

// The notes of a document by id: footnotes and endnotes apart.
struct Notes {
  std::unordered_map<std::string, SeldonNote> footnotes, endnotes;
};

// One reading of one document: the pictures, the list counters, the running list number and
// the notes' numbers live here, so two documents read at the same time never share them.
//
// What participants see (the question, the options) is read as Word shows it: hidden runs and
// paragraphs stay out, a paragraph whose mark is hidden joins the next one, a word with its
// phonetic guide is a ruby, and a footnote's or an endnote's reference is its number, the note
// following the text it stands in. The key cells, which participants never see, are read whole,
// hidden text included, with their list markers.
class Reading {
 public:
  Reading(WordPictures& pictures, Lists lists, Notes notes, std::unordered_set<std::string> hiddenStyles,
          formatting::Formats formats)
      : pictures_(pictures),
        lists_(std::move(lists)),
        notes_(std::move(notes)),
        hiddenStyles_(std::move(hiddenStyles)),
        formats_(std::move(formats)) {}

  // Leaves the table being read out of the import, for `reason` (what the upload lists): a
  // question that would lose what the document shows is named, never stored without it. Every
  // reason of one table is listed, once each.
  void LeaveOut(const std::string& reason) {
    if (leftOut_.find(reason) != std::string::npos) return;
    leftOut_ += (leftOut_.empty() ? "" : "; ") + reason;
  }

  // Shapes are drawn in the theme's colours, as pictures made from the document part.
  void DrawShapesWith(const ShapeTheme& theme, const helper::ArchiveReader::Entry& documentPart) {
    theme_ = &theme;
    documentPart_ = &documentPart;
  }

  Soul record(const SeldonTable& t) {
    leftOut_.clear();
    Soul s = fields(t);
    s.LeftOut = std::move(leftOut_);
    return s;
  }

 private:
  Soul fields(const SeldonTable& t) {
    if (t.Rows.size() < 5) throw domain::ErrInvalidTemplateDocx;
    for (const auto& row : t.Rows)
      if (row.Columns.size() < 2) throw domain::ErrInvalidTemplateDocx;
    Soul s;
    changed_ = &s.Changed;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto key = cellText(t.Rows[i].Columns[0]);
      auto value = cellText(t.Rows[i].Columns[1]);
      if (key == "TS") s.Ts = std::move(value);
      else if (key == "KD") s.Kd = std::move(value);
      else if (key == "KJ") s.Kj = std::move(value);
      else if (key == "ABS") s.Abs = std::move(value);
    }
    cellText(t.Rows[4].Columns[0]);  // its list items count, as Word numbers them
    where_ = "question text";
    cell_ = "the question text";
    s.Qs = textHTML(t.Rows[4].Columns[1].Contents);
    for (std::size_t i = 5; i < t.Rows.size(); ++i) {
      auto key = cellText(t.Rows[i].Columns[0]);
      where_ = "answer row " + std::to_string(i - 4);
      cell_ = "option " + key;
      s.Ops.push_back({std::move(key), textHTML(t.Rows[i].Columns[1].Contents)});
    }
    changed_ = nullptr;
    if (auto why = keyNamesNoOption(s); !why.empty()) LeaveOut(why);
    return s;
  }

 private:
  // A choice question whose key names no option would be stored without a correct answer: the
  // reason it is left out, "" when every key names an option.
  static std::string keyNamesNoOption(const Soul& s) {
    const bool several = s.Ts == "PGX";
    if (!several && s.Ts != "PG" && s.Ts != "PGC") return {};
    std::set<std::string, std::less<>> keys;
    std::string list;
    for (const auto& op : s.Ops) {
      const std::string key(util::TrimSpace(op[0]));
      if (keys.insert(key).second) list += (list.empty() ? "" : ", ") + key;
    }
    std::vector<std::string> wanted;
    if (several) {
      for (const auto& piece : util::Split(s.Kj))
        if (auto k = util::TrimSpace(piece); !k.empty()) wanted.emplace_back(k);
    } else if (auto k = util::TrimSpace(s.Kj); !k.empty()) {
      wanted.emplace_back(k);
    }
    if (wanted.empty()) return "key: the KJ cell is empty, so no option would be correct";
    for (const auto& k : wanted)
      if (!keys.count(k))
        return "key: \"" + k + "\" matches no option's key (the options are " + (list.empty() ? "none" : list) + ")";
    return {};
  }

  // Notes what was stored otherwise than Word shows it, once per text and reason.
  void change(const std::string& reason) {
    if (!changed_) return;
    std::string note = where_ + ": " + reason;
    if (std::find(changed_->begin(), changed_->end(), note) == changed_->end()) changed_->push_back(std::move(note));
  }

  void unmapped(const SeldonRune& r) {
    for (const auto& u : r.Unmapped)
      change("the symbol " + records::fonts::Describe(u) +
             " has no Unicode character; stored at its private-use code point, which browsers do not draw");
    if (r.Math)
      for (const auto& n : r.Math->Nodes) unmappedInEquation(n);
  }

  // A private-use character in an equation: a symbol font's character without a Unicode one.
  void unmappedInEquation(const SeldonMathNode& n, int depth = 0) {
    if (depth > 256) return;  // the decoder bounds the nesting far below this
    if (n.kind == SeldonMathNode::Kind::Run) {
      for (std::size_t i = 0; i < n.Text.size();) {
        const char32_t c = records::fonts::NextCodePoint(n.Text, i);
        if (c < 0xE000 || c > 0xF8FF) continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        change(std::string("the character ") + code +
               " in an equation has no Unicode character; stored at its private-use code point, which browsers do not "
               "draw");
      }
    }
    for (const auto& c : n.Children) unmappedInEquation(c, depth + 1);
  }

  // The text of the cell's last paragraph as shown, trimmed: its list marker (not a bullet) without
  // the list's punctuation (Word's lettered list "A." gives the key "A"), its texts in order,
  // hidden ones too, in capitals where caps makes them so, a tab as a space, a break as a line
  // feed, a ruby as its base, an equation as its linear text; a break or a tab after "PG" is no
  // part of the key. Every paragraph's list item counts.
  std::string cellText(const SeldonTableColumn& cell) {
    std::string text;
    for (const auto& m : cell.Contents) {
      const auto* p = m.paragraph();
      if (!p) continue;
      text.clear();
      if (const auto item = lists_.Number(*p); item && !item->bullet) text = item->number + " ";
      for (const auto& r : p->Runes) {
        const bool caps = formats_.Of(*p, r).caps;
        for (const auto& part : r.Contents) {
          if (part.kind == SeldonRunePart::Kind::Text || part.kind == SeldonRunePart::Kind::Ruby)
            text += caps ? formatting::Capitals(part.Text) : part.Text;
          if (part.kind == SeldonRunePart::Kind::Tab) text += ' ';
          if (part.kind == SeldonRunePart::Kind::Break) text += '\n';
        }
        if (r.Math) text += math::LinearText(*r.Math);
      }
    }
    return std::string(util::TrimSpace(text));
  }

  // A text participants see: the cell's blocks, then the notes referred to in it.
  std::string textHTML(const std::vector<SeldonMixed>& contents) {
    std::string out = cellHTML(contents);
    out += notesHTML_;
    notesHTML_.clear();
    return out;
  }

  // Hidden by the run's own formatting, else by its character style.
  bool hidden(const SeldonRune& r) const {
    if (!r.Style) return false;
    if (r.Style->HiddenSet) return r.Style->Hidden;
    return !r.Style->CharStyle.empty() && hiddenStyles_.count(r.Style->CharStyle) > 0;
  }

  // The blocks of a cell, a text box or a note.
  std::string cellHTML(const std::vector<SeldonMixed>& contents) {
    std::string out;
    bool listOpen = false;
    std::string joined, joinedBoxes;  // paragraphs whose mark is hidden, joined to the next one
    for (const auto& m : contents) {
      if (const auto* p = m.paragraph()) {
        if (p->MarkHidden) {
          joined += runsHTML(*p, joinedBoxes);
          continue;
        }
        // numbered by the document's numbering part; else the old rule: a "ListParagraph" item,
        // numbered when its numbering id is "7", with a bullet otherwise
        const auto numbered = lists_.Number(*p);
        const bool item = numbered || (p->Style && p->Style->ParagraphType.Val == "ListParagraph");
        std::string boxes = std::move(joinedBoxes);
        const std::string runs = joined + runsHTML(*p, boxes);
        // a right-to-left paragraph is laid out so, its full stop at its left end
        const std::string dir = formats_.RightToLeft(*p) ? " dir='rtl'" : "";
        const std::string paragraph = "<p" + dir + ">" + runs + "&nbsp;</p>" + boxes;
        joined.clear();
        joinedBoxes.clear();
        if (!item) {
          if (listOpen) out += "</ul>";
          listOpen = false;
          out += paragraph;
          continue;
        }
        if (!listOpen) {
          out += "<ul class='space-y-1'>";
          listOpen = true;
          number_ = 1;
        }
        out += "<li" + dir + " class='flex items-center'>";
        if (numbered) {
          if (numbered->bullet)
            out += "<div class='w-4'>" + bulletHTML(*numbered) + "</div><div>";
          else
            out += "<div class='w-4'>" + html::EscapeString(numbered->marker) + " </div><div>";
        } else if (p->Style->NumPr && p->Style->NumPr->NumId.Val == "7") {
          out += "<div class='w-4'>" + std::to_string(number_) + ". </div><div>";
          ++number_;
        } else {
          out += "<div class='w-4'>&#x2022;</div><div>";
        }
        out += paragraph;
        out += "</div></li>";
      } else if (const auto* t = m.table()) {
        out += tableHTML(*t);
      }
    }
    if (listOpen) out += "</ul>";
    // the cell's last paragraph mark hidden: what it held still shows
    if (!joined.empty()) out += "<p>" + joined + "&nbsp;</p>";
    return out + joinedBoxes;
  }

  // A list's bullet: its characters outside ASCII as character references ("&#x2022;", as the
  // reader has always written the bullet), a symbol without a Unicode character noted.
  std::string bulletHTML(const Lists::Item& item) {
    if (item.unmapped)
      for (const auto& u : *item.unmapped)
        change("the bullet " + records::fonts::Describe(u) +
               " has no Unicode character; stored at its private-use code point, which browsers do not draw");
    std::string out;
    for (std::size_t i = 0; i < item.marker.size();) {
      const std::size_t from = i;
      const char32_t c = records::fonts::NextCodePoint(item.marker, i);
      if (c < 0x80) {
        out += html::EscapeString(item.marker.substr(from, i - from));
      } else {
        char ref[16];
        std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(c));
        out += ref;
      }
    }
    return out;
  }

  std::string tableHTML(const SeldonTable& t) {
    std::string out = "<table>";
    for (const auto& row : t.Rows) {
      out += "<tr>";
      for (const auto& cell : row.Columns)
        out += "<td style='border: 0.5px solid'>" + cellHTML(cell.Contents) + "</td>";
      out += "</tr>";
    }
    return out + "</table>";
  }

  // The runs of a paragraph; the content of the text boxes anchored in it goes to `boxes`: a text
  // box's paragraphs are blocks of their own, which a paragraph cannot hold. Right-to-left runs in
  // a left-to-right paragraph are one right-to-left span for each stretch of them, so that an
  // Arabic phrase of several runs keeps its order.
  std::string runsHTML(const SeldonParagraph& p, std::string& boxes) {
    std::string out;
    const bool rtlParagraph = formats_.RightToLeft(p);
    bool rtlOpen = false;
    for (const auto& r : p.Runes) {
      const auto format = formats_.Of(p, r);
      const std::string run = runHTML(r, boxes, format);
      if (run.empty()) continue;
      const bool rtl = format.rtl && !rtlParagraph && !r.Math;
      if (rtl != rtlOpen) out += rtl ? "<span dir='rtl'>" : "</span>";
      rtlOpen = rtl;
      out += run;
    }
    if (rtlOpen) out += "</span>";
    return out;
  }

  // A note's number as Word writes it: footnotes 1, 2, 3, endnotes i, ii, iii, counted over the
  // document in the order of their references; the note's text follows the text it stands in.
  std::string noteReferenceHTML(const SeldonRunePart& part) {
    if (inNote_) return {};
    auto& notes = part.Endnote ? notes_.endnotes : notes_.footnotes;
    auto it = notes.find(part.Text);
    if (it == notes.end()) return {};  // a reference to no note shows nothing, as in Word
    long& count = part.Endnote ? endnotes_ : footnotes_;
    const std::string mark =
        part.CustomMark ? std::string() : formatNumber(++count, part.Endnote ? "lowerRoman" : "decimal");
    inNote_ = true;
    noteMark_ = mark;
    notesHTML_ += cellHTML(it->second.Contents);
    inNote_ = false;
    return mark;
  }

  std::string runHTML(const SeldonRune& r, std::string& boxes, const formatting::RunFormat& format) {
    if (hidden(r)) return {};
    unmapped(r);
    // a run of note marks that show nothing (a reference to no note, a custom mark) writes nothing,
    // not an empty superscript
    const bool marksOnly = !r.Contents.empty() && !r.Math && std::all_of(r.Contents.begin(), r.Contents.end(), [](const auto& part) {
      return part.kind == SeldonRunePart::Kind::NoteReference || part.kind == SeldonRunePart::Kind::NoteMark;
    });
    for (const auto& what : r.Unshown) LeaveOut(objects::CannotShow(cell_, what));
    bool b = false, u = false, i = false, sup = false, sub = false;
    if (r.Style) {
      b = r.Style->B;
      u = r.Style->U;
      i = r.Style->I;
      if (r.Style->VertAlign) {
        sup = r.Style->VertAlign->Val == "superscript";
        sub = r.Style->VertAlign->Val == "subscript";
      }
    }
    std::string out;
    if (b) out += "<b>";
    if (u) out += "<u>";
    if (i) out += "<i>";
    if (sup) out += "<sup>";
    if (sub) out += "<sub>";
    // what the colours, the strike and small capitals say, inside the run's other formatting
    const bool holds = !r.Contents.empty() || r.Math;
    const std::string css = holds ? format.Css() : std::string();
    const bool strike = holds && format.strike;
    if (!css.empty()) out += "<span style='" + html::EscapeString(css) + "'>";
    if (strike) out += "<s>";
    const std::string opened = out;
    for (const auto& part : r.Contents) {
      switch (part.kind) {
        case SeldonRunePart::Kind::Text:
          out += html::EscapeString(format.caps ? formatting::Capitals(part.Text) : part.Text);
          break;
        case SeldonRunePart::Kind::Break: out += "<br>"; break;
        case SeldonRunePart::Kind::Tab: out += ' '; break;
        case SeldonRunePart::Kind::Drawing:
          if (part.Drawing >= r.Drawings.size()) break;
          if (const auto& shape = r.Drawings[part.Drawing].Shape) out += shapeHTML(r, *shape);
          else out += pictureHTML(r.Drawings[part.Drawing]);
          break;
        case SeldonRunePart::Kind::VmlPicture: out += vmlPictureHTML(part); break;
        case SeldonRunePart::Kind::TextBox:
          if (part.TextBox < r.TextBoxes.size() && !drawnBoxes_.count({&r, part.TextBox}))
            boxes += cellHTML(r.TextBoxes[part.TextBox].Contents);
          break;
        case SeldonRunePart::Kind::Ruby:
          out += "<ruby>" + html::EscapeString(part.Text) + "<rt>" + html::EscapeString(part.Reading) + "</rt></ruby>";
          break;
        // a note's number is raised, by the run's own superscript or by ours
        case SeldonRunePart::Kind::NoteReference:
          if (auto mark = noteReferenceHTML(part); !mark.empty()) out += sup ? mark : "<sup>" + mark + "</sup>";
          break;
        case SeldonRunePart::Kind::NoteMark:
          if (inNote_ && !noteMark_.empty()) out += sup ? noteMark_ : "<sup>" + noteMark_ + "</sup>";
          break;
      }
    }
    if (r.Math) out += math::MathML(*r.Math);
    if (marksOnly && out == opened) return {};
    if (strike) out += "</s>";
    if (!css.empty()) out += "</span>";
    // superscript and subscript close after bold, as the editor's own documents do
    if (i) out += "</i>";
    if (u) out += "</u>";
    if (b) out += "</b>";
    if (sup) out += "</sup>";
    if (sub) out += "</sub>";
    return out;
  }

  std::string pictureHTML(const SeldonDrawing& d) {
    const auto& graphic = d.Picture().Graphic.GraphicData;
    if (const auto what = objects::UnshownGraphic(graphic.Uri); !what.empty()) {
      LeaveOut(objects::CannotShow(cell_, what));
      return {};
    }
    const auto& pic = graphic.Pic;
    const auto& blip = pic.BlipFill.Blip;
    if (blip.Embed.empty()) return {};
    const auto* crop = pic.BlipFill.SrcRect ? &*pic.BlipFill.SrcRect : nullptr;
    // every picture, raster or vector, at the size of its extent (a crop's is the size of what is
    // shown), turned and mirrored as its frame says
    const auto frame = formatting::FrameOf(pic.Style.XFrame);
    std::string svgs;
    // the vector picture Word shows beside its raster fallback; a cropped one is shown by its
    // fallback, cut as Word cuts it
    for (const auto& e : blip.ExtList.Ext) {
      if (!e.Svg || crop) continue;
      const auto shown = pictures_.Picture(e.Svg->Embed);
      if (!shown.path.empty()) svgs += imageHTML(shown.path, frame);
    }
    if (!svgs.empty()) return svgs;
    const auto shown = pictures_.Picture(blip.Embed, crop);
    if (!shown.lost.empty()) LeaveOut(objects::CannotShow(cell_, shown.lost));
    if (shown.path.empty()) return {};
    return imageHTML(shown.path, frame);
  }

  // A drawn shape or group as an SVG picture of its extent, its plain text drawn in it (those text
  // boxes of the run are not shown again); one that cannot be drawn leaves its question out by
  // name. A shape that draws nothing (a text frame) writes nothing: its text shows where it stands.
  std::string shapeHTML(const SeldonRune& r, const ShapeDrawing& shape) {
    static const ShapeTheme kNoTheme;
    const auto plain = [&](std::size_t ordinal) -> std::optional<shapes::TextLines> {
      const std::size_t at = shape.firstTextBox + ordinal;
      if (at >= r.TextBoxes.size()) return std::nullopt;
      return shapes::PlainText(r.TextBoxes[at], [&](const SeldonRune& run) { return hidden(run); });
    };
    const auto drawn = shapes::DrawShapes(shape, theme_ ? *theme_ : kNoTheme, plain);
    if (!drawn.unshown.empty()) {
      LeaveOut(objects::CannotShow(cell_, drawn.unshown));
      return {};
    }
    if (drawn.svg.empty() || !documentPart_) return {};
    const auto shown = pictures_.Drawing(drawn.svg, *documentPart_);
    if (!shown.lost.empty()) LeaveOut(objects::CannotShow(cell_, shown.lost));
    if (shown.path.empty()) return {};
    for (auto ordinal : drawn.textBoxes) drawnBoxes_.insert({&r, shape.firstTextBox + ordinal});
    return imageHTML(shown.path, formatting::Frame{drawn.width, drawn.height});
  }

  // A VML picture (a compatibility-mode picture, an embedded object's preview, a drawn metafile)
  // with the size, the turn and the mirror of its shape.
  std::string vmlPictureHTML(const SeldonRunePart& part) {
    const auto shown = pictures_.Picture(part.Text, part.Crop ? &*part.Crop : nullptr);
    if (!shown.lost.empty()) LeaveOut(objects::CannotShow(cell_, shown.lost));
    if (shown.path.empty()) return {};
    const auto size = objects::VmlExtent(part.Style);
    return imageHTML(shown.path, formatting::VmlFrame(part.Style, size.width, size.height));
  }

  // A stored picture in its frame: its size (none when the document gives none), turn and mirror.
  static std::string imageHTML(const std::string& path, const formatting::Frame& frame) {
    return "<img src='{{.BaseURL}}/wormhole/" + html::EscapeString(path) + "' alt='gambar'" +
           formatting::ImageAttributes(frame) + "/>";
  }

  WordPictures& pictures_;
  const ShapeTheme* theme_ = nullptr;
  const helper::ArchiveReader::Entry* documentPart_ = nullptr;
  std::set<std::pair<const SeldonRune*, std::size_t>> drawnBoxes_;  // text boxes drawn in their shapes
  std::string leftOut_;  // why the table being read is left out, when it is
  std::string cell_;     // the cell being read, as a reason for leaving the table out names it
  Lists lists_;
  Notes notes_;
  std::unordered_set<std::string> hiddenStyles_;  // character styles formatted Hidden
  formatting::Formats formats_;              // directions, colours, strikes and capitals
  long number_ = 1;
  long footnotes_ = 0, endnotes_ = 0;  // notes numbered so far
  bool inNote_ = false;                // reading a note's body: its references are no new notes
  std::string noteMark_;               // the number of the note being read
  std::string notesHTML_;              // the notes of the text being read, written after it
  std::vector<std::string>* changed_ = nullptr;  // the record being read: what it stores changed
  std::string where_;                            // the text being read, for those notes
};

// The character styles whose runs are hidden: their own rPr, or the nearest style they are based
// on that says, formats them Hidden.
std::unordered_set<std::string> hiddenCharacterStyles(const SeldonStyles& styles) {
  std::unordered_map<std::string, const SeldonStyle*> byId;
  for (const auto& st : styles.Styles)
    if (st.Type == "character") byId.insert_or_assign(st.ID, &st);
  std::unordered_set<std::string> out;
  for (const auto& [id, first] : byId) {
    const SeldonStyle* st = first;
    for (int hops = 0; st && hops < 32; ++hops) {
      if (st->Run && st->Run->HiddenSet) {
        if (st->Run->Hidden) out.insert(id);
        break;
      }
      auto next = byId.find(st->BasedOn);
      st = st->BasedOn.empty() || next == byId.end() ? nullptr : next->second;
    }
  }
  return out;
}

// A notes part decoded into notes by id (of repeated ids the later counts).
void readNotes(jobs::DocumentArchive& archive, jobs::XmlPartBudget& budget, const helper::ArchiveReader::Entry* part,
               std::unordered_map<std::string, SeldonNote>& into) {
  if (!part) return;
  for (auto& note : DecodeNotes(budget.Read(archive, *part))) into.insert_or_assign(note.ID, std::move(note));
}

// One reading of one package, in a parse worker: images are planned, not stored; the parts are read
// against the document's bounds while they are decompressed.
jobs::DocumentReading readPackage(const jobs::ArchiveJob& job, jobs::ReadingLog& log) {
  auto archive = jobs::ReadingStep("[ID:1715992220]", [&] { return jobs::DocumentArchive(job.path); });
  log.scanned = archive.Names();
  jobs::DocumentReading out;
  WordPictures pictures(archive, job.mediaDir, out.images, pool::InputSize(job.path));
  const helper::ArchiveReader::Entry* document = nullptr;
  const helper::ArchiveReader::Entry* relationships = nullptr;
  const helper::ArchiveReader::Entry* numbering = nullptr;
  const helper::ArchiveReader::Entry* styles = nullptr;
  const helper::ArchiveReader::Entry* footnotes = nullptr;
  const helper::ArchiveReader::Entry* endnotes = nullptr;
  const helper::ArchiveReader::Entry* theme = nullptr;
  for (const auto& e : archive.Entries()) {
    if (!jobs::DocumentArchive::IsFile(e)) continue;
    if (pictures.Add(e, imageKey(e.name))) {
      // an image, planned as it stands
    } else if (e.name == kDocumentPart) {
      document = &e;  // of repeated names the later entry counts
    } else if (e.name == kRelationshipsPart) {
      relationships = &e;
    } else if (e.name == kNumberingPart) {
      numbering = &e;
    } else if (e.name == kStylesPart) {
      styles = &e;
    } else if (e.name == kFootnotesPart) {
      footnotes = &e;
    } else if (e.name == kEndnotesPart) {
      endnotes = &e;
    } else if (e.name == kThemePart) {
      theme = &e;
    }
  }
  if (!document || !relationships)
    throw domain::Failure("invalid docx: word/document.xml or word/_rels/document.xml.rels is missing");

  jobs::XmlPartBudget budget({{"tc", domain::DocumentBounds::kCells, &domain::ErrDocumentTooManyCells, "table cells"},
                        {"tbl", domain::DocumentBounds::kTables, &domain::ErrDocumentTooManyTables, "tables"}},
                       domain::DocumentBounds::kElements, domain::DocumentBounds::kAttributes);
  SeldonDocument doc;
  Relationships rels;
  Notes notes;
  jobs::ReadingStep("[ID:1715992170]", [&] {
    doc = DecodeSeldonDocument(budget.Read(archive, *document));
    rels = DecodeRelationships(budget.Read(archive, *relationships));
    // a note's text belongs to the question that refers to it: a notes part that cannot be read
    // refuses the document rather than lose it
    readNotes(archive, budget, footnotes, notes.footnotes);
    readNotes(archive, budget, endnotes, notes.endnotes);
  });

  for (const auto& r : rels.Relationship) pictures.Relate(r.ID, targetKey(r.Target));

  // The numbering part and the styles that carry numbering only add list numbers: a document
  // whose numbering cannot be decoded is read with the rule for documents without one.
  SeldonNumbering numberingPart;
  SeldonStyles stylesPart;
  bool lists = false;
  // The styles add list numbers and say which character styles are hidden: a styles part that
  // cannot be decoded is read as none.
  if (styles) {
    try {
      stylesPart = DecodeStyles(budget.Read(archive, *styles));
    } catch (const domain::DomainError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      log.warnings.push_back(std::string("[ID:1715992171] styles not read: ") + e.what());
    }
  }
  if (numbering) {
    try {
      numberingPart = DecodeNumbering(budget.Read(archive, *numbering));
      lists = true;
    } catch (const domain::DomainError&) {
      throw;  // a bound of the document: the document is refused, not read without its lists
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      log.warnings.push_back(std::string("[ID:1715992171] list numbers not read: ") + e.what());
    }
  }
  Reading reading(pictures, lists ? Lists(numberingPart, stylesPart, doc.PartBytes) : Lists(),
                  std::move(notes), hiddenCharacterStyles(stylesPart), formatting::Formats(stylesPart));
  // the theme gives the colours shapes are drawn in; one that cannot be read leaves Word's own
  ShapeTheme shapeTheme;
  if (theme) shapeTheme = DecodeTheme(budget.Read(archive, *theme));
  reading.DrawShapesWith(shapeTheme, *document);
  for (const auto& t : doc.Body.Tables) out.souls.push_back(reading.record(t));
  jobs::CheckQuestionText(out.souls, budget.Bytes());
  return out;
}

class wordProcessingHelper final : public domain::WordProcessingHelper {
 public:
  domain::SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    return jobs::ReadArchiveDocument(ctx, jobs::kWordJob, path, storageRoot, mediaDir, "[ID:1716357440]", kTags);
  }
};

}  // namespace

std::shared_ptr<domain::WordProcessingHelper> NewWordProcessingHelper() {
  return std::make_shared<wordProcessingHelper>();
}

std::string ReadWordJob(std::string_view input) { return jobs::AnswerArchiveJob(input, readPackage); }

}  // namespace cbt::reader::word
