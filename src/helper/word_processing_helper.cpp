#include "helper/word_processing_helper.hpp"

#include <string_view>
#include <unordered_map>

#include "collection/alpha/html_token.hpp"
#include "dto/word_docpart.hpp"
#include "helper/document_archive.hpp"
#include "util/hai/hai.hpp"

namespace cbt::helper {
namespace {

constexpr ImageStepTags kTags{"[ID:1715992129]", "[ID:1715992142]", "[ID:1715992155]", "[ID:1715992170]"};
constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kRelationshipsPart = "word/_rels/document.xml.rels";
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

// One reading of one document: the picture map and the running list number live here, so two
// documents read at the same time never share them.
class Reading {
 public:
  explicit Reading(std::unordered_map<std::string, std::string> pictures) : pictures_(std::move(pictures)) {}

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
  // The plain text of the cell's last paragraph.
  static std::string cellText(const SeldonTableColumn& cell) {
    std::string text;
    for (const auto& m : cell.Contents) {
      const auto* p = m.paragraph();
      if (!p) continue;
      text.clear();
      for (const auto& r : p->Runes)
        if (r.Text) text += r.Text->Content;
    }
    return text;
  }

  std::string cellHTML(const SeldonTableColumn& cell) {
    std::string out;
    bool listOpen = false;
    for (const auto& m : cell.Contents) {
      if (const auto* p = m.paragraph()) {
        const bool item = p->Style && p->Style->ParagraphType.Val == "ListParagraph";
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
        if (p->Style->NumPr && p->Style->NumPr->NumId.Val == "7") {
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
    if (r.Text)
      out += html::EscapeString(r.Text->Content);
    else if (r.Drawing)
      out += pictureHTML(*r.Drawing);
    // superscript and subscript close after bold, as the editor's own documents do
    if (i) out += "</i>";
    if (u) out += "</u>";
    if (b) out += "</b>";
    if (sup) out += "</sup>";
    if (sub) out += "</sub>";
    return out;
  }

  std::string pictureHTML(const SeldonDrawing& d) const {
    const auto& pic = d.Inline.Graphic.GraphicData.Pic;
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
  long number_ = 1;
};

class wordProcessingHelper final : public domain::WordProcessingHelper {
 public:
  domain::SoulDocument GetSoul(const Context&, const std::string& path, const std::string& storageRoot,
                               const std::string& mediaDir) const override {
    const Context own;
    auto archive = hai::Logged(own, "[ID:1715992220]", [&] { return DocumentArchive(path, "[ID:1716357440]"); });
    StoredFiles images(storageRoot);
    std::unordered_map<std::string, std::string> stored;  // image key -> storage path
    const ArchiveReader::Entry* document = nullptr;
    const ArchiveReader::Entry* relationships = nullptr;
    for (const auto& e : archive.Entries()) {
      if (!DocumentArchive::IsFile(e)) continue;
      const auto ext = EntryExtension(e.name);
      if (IsImageExtension(ext)) {
        stored[imageKey(e.name)] = archive.StoreImage(e, ext, storageRoot, mediaDir, images, kTags);
      } else if (e.name == kDocumentPart) {
        document = &e;  // of repeated names the later entry counts
      } else if (e.name == kRelationshipsPart) {
        relationships = &e;
      }
    }
    if (!document || !relationships)
      throw domain::Failure("invalid docx: word/document.xml or word/_rels/document.xml.rels is missing");

    SeldonDocument doc;
    Relationships rels;
    hai::Logged(own, "[ID:1715992170]", [&] {
      doc = DecodeSeldonDocument(archive.Read(*document));
      rels = DecodeRelationships(archive.Read(*relationships));
    });

    std::unordered_map<std::string, std::string> pictures;
    for (const auto& r : rels.Relationship)
      if (auto it = stored.find(r.Target); it != stored.end()) pictures[r.ID] = it->second;

    Reading reading(std::move(pictures));
    domain::SoulDocument out;
    for (const auto& t : doc.Body.Tables) out.souls.push_back(reading.record(t));
    out.images = images.Release();
    return out;
  }
};

}  // namespace

std::shared_ptr<domain::WordProcessingHelper> NewWordProcessingHelper() {
  return std::make_shared<wordProcessingHelper>();
}

}  // namespace cbt::helper
