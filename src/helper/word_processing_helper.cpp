#include "helper/word_processing_helper.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "collection/alpha/html_token.hpp"
#include "domain/document_bounds.hpp"
#include "dto/word_docpart.hpp"
#include "helper/document_job.hpp"
#include "helper/word_math.hpp"
#include "helper/word_objects.hpp"
#include "helper/word_pictures.hpp"
#include "util/strings.hpp"

namespace cbt::helper {
namespace {

constexpr ImageStepTags kTags{"[ID:1715992129]", "[ID:1715992142]", "[ID:1715992155]", "[ID:1715992170]"};
constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kRelationshipsPart = "word/_rels/document.xml.rels";
constexpr std::string_view kNumberingPart = "word/numbering.xml";
constexpr std::string_view kStylesPart = "word/styles.xml";
constexpr std::size_t kLevels = 9;  // ilvl 0 to 8
constexpr std::int64_t kEmuPerPoint = 12700;

using namespace dto;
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
// ("%1.", "%1.%2)") with decimal, letter or roman numbers, or the bullet for a bullet format. A list
// (num) uses a definition (abstractNum), or the definition of the numbering style its definition
// links to (numStyleLink); every list over one definition shares its counters, as the word
// processor counts them: two lists of one definition number on from each other, and a list
// starts again only where its start override says so (lvlOverride/startOverride, from the first
// paragraph of that list at that level). A counter per definition and level runs over the whole
// document, deeper levels restarting when a shallower one advances. Paragraphs it does not number,
// and every paragraph of a package without a numbering part, keep the older rule of
// "ListParagraph" items.
//
// Definitions are kept once, however many lists share them, and the marker text is bounded: a
// level text longer than a word processor writes, or markers adding up to more text than the
// document holds, refuse the document.
class Lists {
 public:
  struct Item {
    std::string marker;  // the substituted level text
    bool bullet = false;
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
        d.levels[static_cast<std::size_t>(l.Ilvl)] = Level{startOf(l.Start.value_or(0)), l.NumFmt, l.LvlText};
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
      list = List{resolve(it->second), {}, {}};
      for (const auto& o : num.Overrides)
        if (o.StartOverride && o.Ilvl >= 0 && o.Ilvl < static_cast<std::int64_t>(kLevels))
          list.restart[static_cast<std::size_t>(o.Ilvl)] = startOf(*o.StartOverride);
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
    const auto& levels = definitions_[list.definition].levels;
    const auto& def = levels[level];
    if (!def) return std::nullopt;
    auto& counts = counters_[list.definition];
    if (list.restart[level] && !list.restarted[level]) {
      counts[level] = *list.restart[level];
      list.restarted[level] = true;
    } else {
      counts[level] = counts[level] ? *counts[level] + 1 : def->start;
    }
    for (std::size_t deeper = level + 1; deeper < kLevels; ++deeper) counts[deeper].reset();
    if (def->fmt == "bullet") return Item{{}, true};
    if (characters(def->text) > kMaxLevelText) throw domain::ErrImportListTextTooLong;
    std::string marker;
    for (std::size_t i = 0; i < def->text.size(); ++i) {
      const char c = def->text[i];
      if (c == '%' && i + 1 < def->text.size() && def->text[i + 1] >= '1' && def->text[i + 1] <= '9') {
        const auto l = static_cast<std::size_t>(def->text[++i] - '1');
        const auto& ldef = levels[l];
        const long n = counts[l] ? *counts[l] : (ldef ? ldef->start : 0);
        marker += formatNumber(n, ldef ? std::string_view(ldef->fmt) : std::string_view("decimal"));
      } else {
        marker += c;
      }
    }
    markers_ += marker.size();
    if (markers_ > budget_) throw domain::ErrImportListTextTooMuch;
    return Item{std::move(marker), false};
  }

 private:
  struct Level {
    long start = 0;
    std::string fmt, text;
  };
  struct Definition {
    std::array<std::optional<Level>, kLevels> levels;
  };
  struct List {
    std::size_t definition = 0;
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

// One reading of one document: the pictures, the list counters and the running list number
// live here, so two documents read at the same time never share them.
class Reading {
 public:
  Reading(WordPictures& pictures, Lists lists) : pictures_(pictures), lists_(std::move(lists)) {}

  // Leaves the table being read out of the import, for `reason` (what the upload lists): a
  // question that would lose what the document shows is named, never stored without it. Every
  // reason of one table is listed, once each.
  void LeaveOut(const std::string& reason) {
    if (leftOut_.find(reason) != std::string::npos) return;
    leftOut_ += (leftOut_.empty() ? "" : "; ") + reason;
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
    for (std::size_t i = 0; i < 4; ++i) {
      const auto key = cellText(t.Rows[i].Columns[0]);
      auto value = cellText(t.Rows[i].Columns[1]);
      if (key == "TS") s.Ts = std::move(value);
      else if (key == "KD") s.Kd = std::move(value);
      else if (key == "KJ") s.Kj = std::move(value);
      else if (key == "ABS") s.Abs = std::move(value);
    }
    where_ = "the question text";
    s.Qs = cellHTML(t.Rows[4].Columns[1].Contents);
    for (std::size_t i = 5; i < t.Rows.size(); ++i) {
      auto key = cellText(t.Rows[i].Columns[0]);
      where_ = "option " + key;
      s.Ops.push_back({std::move(key), cellHTML(t.Rows[i].Columns[1].Contents)});
    }
    return s;
  }

  // The text of the cell's last paragraph as shown, trimmed: its texts in order, a tab as a space,
  // a break as a line feed, an equation as its linear text; a break or a tab after "PG" is no
  // part of the key.
  static std::string cellText(const SeldonTableColumn& cell) {
    std::string text;
    for (const auto& m : cell.Contents) {
      const auto* p = m.paragraph();
      if (!p) continue;
      text.clear();
      for (const auto& r : p->Runes) {
        for (const auto& part : r.Contents) {
          if (part.kind == SeldonRunePart::Kind::Text) text += part.Text;
          if (part.kind == SeldonRunePart::Kind::Tab) text += ' ';
          if (part.kind == SeldonRunePart::Kind::Break) text += '\n';
        }
        if (r.Math) text += word_math::LinearText(*r.Math);
      }
    }
    return std::string(util::TrimSpace(text));
  }

  // The blocks of a cell or a text box.
  std::string cellHTML(const std::vector<SeldonMixed>& contents) {
    std::string out;
    bool listOpen = false;
    for (const auto& m : contents) {
      if (const auto* p = m.paragraph()) {
        // numbered by the document's numbering part; else the old rule: a "ListParagraph" item,
        // numbered when its numbering id is "7", with a bullet otherwise
        const auto numbered = lists_.Number(*p);
        const bool item = numbered || (p->Style && p->Style->ParagraphType.Val == "ListParagraph");
        if (!item) {
          if (listOpen) out += "</ul>";
          listOpen = false;
          out += paragraphHTML(*p);
          continue;
        }
        if (!listOpen) {
          out += "<ul class='space-y-1'>";
          listOpen = true;
          number_ = 1;
        }
        out += "<li class='flex items-center'>";
        if (numbered) {
          if (numbered->bullet)
            out += "<div class='w-4'>&#x2022;</div><div>";
          else
            out += "<div class='w-4'>" + html::EscapeString(numbered->marker) + " </div><div>";
        } else if (p->Style->NumPr && p->Style->NumPr->NumId.Val == "7") {
          out += "<div class='w-4'>" + std::to_string(number_) + ". </div><div>";
          ++number_;
        } else {
          out += "<div class='w-4'>&#x2022;</div><div>";
        }
        out += paragraphHTML(*p);
        out += "</div></li>";
      } else if (const auto* t = m.table()) {
        out += tableHTML(*t);
      }
    }
    if (listOpen) out += "</ul>";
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

  // The paragraph, then the content of the text boxes anchored in it: a text box's paragraphs
  // are blocks of their own, which a paragraph cannot hold.
  std::string paragraphHTML(const SeldonParagraph& p) {
    std::string out = "<p>", boxes;
    for (const auto& r : p.Runes) out += runHTML(r, boxes);
    return out + "&nbsp;</p>" + boxes;
  }

  std::string runHTML(const SeldonRune& r, std::string& boxes) {
    for (const auto& what : r.Unshown) LeaveOut(word_objects::CannotShow(where_, what));
    if (r.NoteReference && r.Contents.empty()) return {};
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
    for (const auto& part : r.Contents) {
      switch (part.kind) {
        case SeldonRunePart::Kind::Text: out += html::EscapeString(part.Text); break;
        case SeldonRunePart::Kind::Break: out += "<br>"; break;
        case SeldonRunePart::Kind::Tab: out += ' '; break;
        case SeldonRunePart::Kind::Drawing:
          if (part.Drawing < r.Drawings.size()) out += pictureHTML(r.Drawings[part.Drawing]);
          break;
        case SeldonRunePart::Kind::VmlPicture: out += vmlPictureHTML(part); break;
        case SeldonRunePart::Kind::TextBox:
          if (part.TextBox < r.TextBoxes.size()) boxes += cellHTML(r.TextBoxes[part.TextBox].Contents);
          break;
      }
    }
    if (r.Math) out += word_math::MathML(*r.Math);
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
    if (const auto what = word_objects::UnshownGraphic(graphic.Uri); !what.empty()) {
      LeaveOut(word_objects::CannotShow(where_, what));
      return {};
    }
    const auto& pic = graphic.Pic;
    const auto& blip = pic.BlipFill.Blip;
    if (blip.Embed.empty()) return {};
    const auto* crop = pic.BlipFill.SrcRect ? &*pic.BlipFill.SrcRect : nullptr;
    const auto& ext = pic.Style.XFrame.Ext;
    std::string svgs;
    // the vector picture Word shows beside its raster fallback; a cropped one is shown by its
    // fallback, cut as Word cuts it
    for (const auto& e : blip.ExtList.Ext) {
      if (!e.Svg || crop) continue;
      const auto shown = pictures_.Picture(e.Svg->Embed);
      if (!shown.path.empty()) svgs += imageHTML(shown.path, ext.Cx / kEmuPerPoint, ext.Cy / kEmuPerPoint);
    }
    if (!svgs.empty()) return svgs;
    const auto shown = pictures_.Picture(blip.Embed, crop);
    if (!shown.lost.empty()) LeaveOut(word_objects::CannotShow(where_, shown.lost));
    if (shown.path.empty()) return {};
    return shown.vector ? imageHTML(shown.path, ext.Cx / kEmuPerPoint, ext.Cy / kEmuPerPoint) : imageHTML(shown.path);
  }

  // A VML picture (a compatibility-mode picture, an embedded object's preview); a drawn metafile
  // with the size of its shape.
  std::string vmlPictureHTML(const SeldonRunePart& part) {
    const auto shown = pictures_.Picture(part.Text, part.Crop ? &*part.Crop : nullptr);
    if (!shown.lost.empty()) LeaveOut(word_objects::CannotShow(where_, shown.lost));
    if (shown.path.empty()) return {};
    if (!shown.vector) return imageHTML(shown.path);
    const auto size = word_objects::VmlExtent(part.Style);
    return size.width > 0 && size.height > 0 ? imageHTML(shown.path, size.width, size.height) : imageHTML(shown.path);
  }

  // A stored picture as an image without a size (a raster picture), or with one (a vector picture).
  static std::string imageHTML(const std::string& path) {
    return "<img src='{{.BaseURL}}/wormhole/" + html::EscapeString(path) + "' alt='gambar'/>";
  }
  static std::string imageHTML(const std::string& path, long width, long height) {
    return "<img src='{{.BaseURL}}/wormhole/" + html::EscapeString(path) + "' alt='gambar' width='" +
           std::to_string(width) + "' height='" + std::to_string(height) + "'/>";
  }

  WordPictures& pictures_;
  std::string leftOut_;  // why the table being read is left out, when it is
  std::string where_;    // the cell being read, as the reason names it
  Lists lists_;
  long number_ = 1;
};

// One reading of one package, in a parse worker: images are planned, not stored; the parts are read
// against the document's bounds while they are decompressed.
DocumentReading readPackage(const ArchiveJob& job, ReadingLog& log) {
  auto archive = ReadingStep("[ID:1715992220]", [&] { return DocumentArchive(job.path); });
  log.scanned = archive.Names();
  DocumentReading out;
  struct stat upload {};
  WordPictures pictures(archive, job.mediaDir, out.images,
                        ::stat(job.path.c_str(), &upload) == 0 ? static_cast<std::uint64_t>(upload.st_size) : 0);
  const ArchiveReader::Entry* document = nullptr;
  const ArchiveReader::Entry* relationships = nullptr;
  const ArchiveReader::Entry* numbering = nullptr;
  const ArchiveReader::Entry* styles = nullptr;
  for (const auto& e : archive.Entries()) {
    if (!DocumentArchive::IsFile(e)) continue;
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
    }
  }
  if (!document || !relationships)
    throw domain::Failure("invalid docx: word/document.xml or word/_rels/document.xml.rels is missing");

  XmlPartBudget budget({{"tc", domain::DocumentBounds::kCells, &domain::ErrDocumentTooManyCells, "table cells"},
                        {"tbl", domain::DocumentBounds::kTables, &domain::ErrDocumentTooManyTables, "tables"}},
                       domain::DocumentBounds::kElements, domain::DocumentBounds::kAttributes);
  SeldonDocument doc;
  Relationships rels;
  ReadingStep("[ID:1715992170]", [&] {
    doc = DecodeSeldonDocument(budget.Read(archive, *document));
    rels = DecodeRelationships(budget.Read(archive, *relationships));
  });

  for (const auto& r : rels.Relationship) pictures.Relate(r.ID, targetKey(r.Target));

  // The numbering part and the styles that carry numbering only add list numbers: a document
  // whose numbering cannot be decoded is read with the rule for documents without one.
  SeldonNumbering numberingPart;
  SeldonStyles stylesPart;
  bool lists = false;
  if (numbering) {
    try {
      numberingPart = DecodeNumbering(budget.Read(archive, *numbering));
      if (styles) stylesPart = DecodeStyles(budget.Read(archive, *styles));
      lists = true;
    } catch (const domain::DomainError&) {
      throw;  // a bound of the document: the document is refused, not read without its lists
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      log.warnings.push_back(std::string("[ID:1715992171] list numbers not read: ") + e.what());
    }
  }
  Reading reading(pictures, lists ? Lists(numberingPart, stylesPart, doc.PartBytes) : Lists());
  for (const auto& t : doc.Body.Tables) out.souls.push_back(reading.record(t));
  CheckQuestionText(out.souls, budget.Bytes());
  return out;
}

class wordProcessingHelper final : public domain::WordProcessingHelper {
 public:
  domain::SoulDocument GetSoul(const Context& ctx, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    return ReadArchiveDocument(ctx, kWordJob, path, storageRoot, mediaDir, "[ID:1716357440]", kTags);
  }
};

}  // namespace

std::shared_ptr<domain::WordProcessingHelper> NewWordProcessingHelper() {
  return std::make_shared<wordProcessingHelper>();
}

std::string ReadWordJob(std::string_view input) { return AnswerArchiveJob(input, readPackage); }

}  // namespace cbt::helper
