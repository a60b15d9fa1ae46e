#include "helper/word_processing_helper.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "collection/alpha/html_token.hpp"
#include "domain/document_bounds.hpp"
#include "dto/word_docpart.hpp"
#include "helper/document_job.hpp"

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
// is one num instance; its levels come from its abstractNum, with the num's start overrides; a
// counter per list and level runs over the whole document, deeper levels restarting when a
// shallower one advances. Paragraphs it does not number, and every paragraph of a package without
// a numbering part, keep the older rule of "ListParagraph" items.
class Lists {
 public:
  struct Level {
    long start = 0;
    std::string fmt, text;
  };
  struct Item {
    std::string marker;  // the substituted level text
    bool bullet = false;
  };

  Lists() = default;
  Lists(const SeldonNumbering& numbering, const SeldonStyles& styles) : present_(true) {
    std::unordered_map<std::string, const SeldonAbstractNum*> abstracts;
    for (const auto& a : numbering.AbstractNums) abstracts[a.ID] = &a;  // of repeated ids the later counts
    for (const auto& num : numbering.Nums) {
      auto it = abstracts.find(num.AbstractNumID);
      if (it == abstracts.end()) continue;
      auto& levels = lists_[num.ID];
      levels = {};
      for (const auto& l : it->second->Levels) {
        if (l.Ilvl < 0 || l.Ilvl >= static_cast<std::int64_t>(kLevels)) continue;
        levels[static_cast<std::size_t>(l.Ilvl)] = Level{startOf(l.Start.value_or(0)), l.NumFmt, l.LvlText};
      }
      for (const auto& o : num.Overrides)
        if (o.StartOverride && o.Ilvl >= 0 && o.Ilvl < static_cast<std::int64_t>(kLevels) && levels[static_cast<std::size_t>(o.Ilvl)])
          levels[static_cast<std::size_t>(o.Ilvl)]->start = startOf(*o.StartOverride);
    }
    for (const auto& st : styles.Styles) {
      if (!st.Type.empty() && st.Type != "paragraph") continue;
      styles_.insert_or_assign(st.ID, st);
      if (st.Default) default_ = st.ID;
    }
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
    auto list = lists_.find(numId);
    if (list == lists_.end()) return std::nullopt;  // numId 0 (numbering removed) among them
    const auto level = static_cast<std::size_t>(levelOf(ilvl));
    const auto& def = list->second[level];
    if (!def) return std::nullopt;
    auto& counts = counters_[numId];
    counts[level] = counts[level] ? *counts[level] + 1 : def->start;
    for (std::size_t deeper = level + 1; deeper < kLevels; ++deeper) counts[deeper].reset();
    if (def->fmt == "bullet") return Item{{}, true};
    std::string marker;
    for (std::size_t i = 0; i < def->text.size(); ++i) {
      const char c = def->text[i];
      if (c == '%' && i + 1 < def->text.size() && def->text[i + 1] >= '1' && def->text[i + 1] <= '9') {
        const auto l = static_cast<std::size_t>(def->text[++i] - '1');
        const auto& ldef = list->second[l];
        const long n = counts[l] ? *counts[l] : (ldef ? ldef->start : 0);
        marker += formatNumber(n, ldef ? std::string_view(ldef->fmt) : std::string_view("decimal"));
      } else {
        marker += c;
      }
    }
    return Item{std::move(marker), false};
  }

 private:
  // A start value within bounds that counting on from it cannot overflow.
  static long startOf(std::int64_t v) { return static_cast<long>(std::clamp<std::int64_t>(v, 0, 1'000'000'000)); }

  // A paragraph without a style has the default paragraph style.
  const SeldonStyle* style(const std::string& id) const {
    auto it = styles_.find(id.empty() ? default_ : id);
    return it == styles_.end() ? nullptr : &it->second;
  }

  bool present_ = false;
  std::unordered_map<std::string, std::array<std::optional<Level>, kLevels>> lists_;
  std::unordered_map<std::string, SeldonStyle> styles_;
  std::string default_;
  std::unordered_map<std::string, std::array<std::optional<long>, kLevels>> counters_;
};

// One reading of one document: the picture map, the list counters and the running list number
// live here, so two documents read at the same time never share them.
class Reading {
 public:
  Reading(std::unordered_map<std::string, std::string> pictures, Lists lists)
      : pictures_(std::move(pictures)), lists_(std::move(lists)) {}

  Soul record(const SeldonTable& t) {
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
    s.Qs = cellHTML(t.Rows[4].Columns[1]);
    for (std::size_t i = 5; i < t.Rows.size(); ++i)
      s.Ops.push_back({cellText(t.Rows[i].Columns[0]), cellHTML(t.Rows[i].Columns[1])});
    return s;
  }

 private:
  // The plain text of the cell's last paragraph: its texts in order, a tab as a space, a break
  // as a line feed, an equation as its text.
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
        if (r.Math) mathText(r.Math->Nodes, text);
      }
    }
    return text;
  }

  static void mathText(const std::vector<SeldonMathNode>& nodes, std::string& out) {
    for (const auto& n : nodes) {
      out += n.Text;
      mathText(n.Children, out);
    }
  }

  static void mathHTML(const std::vector<SeldonMathNode>& nodes, std::string& out) {
    for (const auto& n : nodes) {
      switch (n.kind) {
        case SeldonMathNode::Kind::Text: out += html::EscapeString(n.Text); break;
        case SeldonMathNode::Kind::Sup: out += "<sup>", mathHTML(n.Children, out), out += "</sup>"; break;
        case SeldonMathNode::Kind::Sub: out += "<sub>", mathHTML(n.Children, out), out += "</sub>"; break;
      }
    }
  }

  std::string cellHTML(const SeldonTableColumn& cell) {
    std::string out;
    bool listOpen = false;
    for (const auto& m : cell.Contents) {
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
      for (const auto& cell : row.Columns) out += "<td style='border: 0.5px solid'>" + cellHTML(cell) + "</td>";
      out += "</tr>";
    }
    return out + "</table>";
  }

  std::string paragraphHTML(const SeldonParagraph& p) const {
    std::string out = "<p>";
    for (const auto& r : p.Runes) out += runHTML(r);
    return out + "&nbsp;</p>";
  }

  std::string runHTML(const SeldonRune& r) const {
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
      }
    }
    if (r.Math) mathHTML(r.Math->Nodes, out);
    // superscript and subscript close after bold, as the editor's own documents do
    if (i) out += "</i>";
    if (u) out += "</u>";
    if (b) out += "</b>";
    if (sup) out += "</sup>";
    if (sub) out += "</sub>";
    return out;
  }

  std::string pictureHTML(const SeldonDrawing& d) const {
    const auto& pic = d.Picture().Graphic.GraphicData.Pic;
    const auto& blip = pic.BlipFill.Blip;
    if (blip.Embed.empty()) return {};
    std::string svgs;
    const auto& ext = pic.Style.XFrame.Ext;
    for (const auto& e : blip.ExtList.Ext) {
      if (!e.Svg) continue;
      auto it = pictures_.find(e.Svg->Embed);
      if (it == pictures_.end()) continue;
      svgs += "<img src='{{.BaseURL}}/wormhole/" + html::EscapeString(it->second) + "' alt='gambar' width='" +
              std::to_string(ext.Cx / kEmuPerPoint) + "' height='" + std::to_string(ext.Cy / kEmuPerPoint) + "'/>";
    }
    if (!svgs.empty()) return svgs;
    auto it = pictures_.find(blip.Embed);
    if (it == pictures_.end()) return {};
    return "<img src='{{.BaseURL}}/wormhole/" + html::EscapeString(it->second) + "' alt='gambar'/>";
  }

  std::unordered_map<std::string, std::string> pictures_;
  Lists lists_;
  long number_ = 1;
};

// One reading of one package, in a parse worker: images are planned, not stored; the parts are read
// against the document's bounds while they are decompressed.
DocumentReading readPackage(const ArchiveJob& job, ReadingLog& log) {
  auto archive = ReadingStep("[ID:1715992220]", [&] { return DocumentArchive(job.path); });
  log.scanned = archive.Names();
  DocumentReading out;
  std::unordered_map<std::string, std::string> stored;  // image key -> storage path
  const ArchiveReader::Entry* document = nullptr;
  const ArchiveReader::Entry* relationships = nullptr;
  const ArchiveReader::Entry* numbering = nullptr;
  const ArchiveReader::Entry* styles = nullptr;
  for (const auto& e : archive.Entries()) {
    if (!DocumentArchive::IsFile(e)) continue;
    const auto ext = EntryExtension(e.name);
    if (IsImageExtension(ext)) {
      stored[imageKey(e.name)] = DocumentArchive::PlanImage(e, ext, job.mediaDir, out.images);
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

  std::unordered_map<std::string, std::string> pictures;
  for (const auto& r : rels.Relationship)
    if (auto it = stored.find(targetKey(r.Target)); it != stored.end()) pictures[r.ID] = it->second;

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
  Reading reading(std::move(pictures), lists ? Lists(numberingPart, stylesPart) : Lists());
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
