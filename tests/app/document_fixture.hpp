#pragma once
// Documents for the import tests: Word packages written element by element (so each reading rule
// can be shown on the smallest document), a tiny PNG, and the storage folder a reading stores into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "util/crypto.hpp"

namespace cbt::testing::docx {

inline const std::string kMediaDir = "directory-media-01J0000000000000000000TEST";

inline std::string png() {
  return *util::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
}

// ---- WordprocessingML pieces -------------------------------------------------------------------

inline std::string t(const std::string& text, const std::string& rpr = "") {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r>";
}
inline std::string p(const std::string& runs, const std::string& ppr = "") {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + runs + "</w:p>";
}
inline std::string item(const std::string& runs, const std::string& numId) {
  return p(runs, "<w:pStyle w:val=\"ListParagraph\"/>" +
                     (numId.empty() ? "" : "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + numId + "\"/></w:numPr>"));
}
inline std::string tc(const std::string& content) {
  return "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr>" + content + "</w:tc>";
}
inline std::string tr(const std::vector<std::string>& cells) {
  std::string out = "<w:tr>";
  for (const auto& c : cells) out += tc(c);
  return out + "</w:tr>";
}
inline std::string tbl(const std::vector<std::string>& rows) {
  std::string out = "<w:tbl><w:tblPr/>";
  for (const auto& r : rows) out += r;
  return out + "</w:tbl>";
}
// A key row or an option row: two cells of one paragraph each.
inline std::string kv(const std::string& key, const std::string& value) { return tr({p(t(key)), p(t(value))}); }
// An inline picture: raster relationship `embed`, optional SVG relationship, extent in points.
inline std::string picture(const std::string& embed, const std::string& svgEmbed = "", int w = 0, int h = 0) {
  std::string ext;
  if (!svgEmbed.empty())
    ext = "<a:extLst><a:ext uri=\"{96DAC541-7B7A-43D3-8B79-37D633B846F1}\"><asvg:svgBlip "
          "xmlns:asvg=\"http://schemas.microsoft.com/office/drawing/2016/SVG/main\" r:embed=\"" +
          svgEmbed + "\"/></a:ext></a:extLst>";
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"" + embed + "\">" + ext + "</a:blip></pic:blipFill><pic:spPr><a:xfrm><a:ext cx=\"" +
         std::to_string(w * 12700) + "\" cy=\"" + std::to_string(h * 12700) +
         "\"/></a:xfrm></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}
inline std::string document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>" +
         body + "<w:sectPr/></w:body></w:document>";
}
// Relationship ids to targets.
inline std::string relationships(const std::vector<std::pair<std::string, std::string>>& rels) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, target] : rels)
    out += "<Relationship Id=\"" + id +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"" + target +
           "\"/>";
  return out + "</Relationships>";
}

// ---- Word's own forms: equations (Office Math), symbols, markup compatibility, text boxes -----------

inline const std::string kMath = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";
inline std::string math(const std::string& inner) { return "<m:oMath " + kMath + ">" + inner + "</m:oMath>"; }
inline std::string mr(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }
// An upright run (a function's name, a unit).
inline std::string mrp(const std::string& text) {
  return "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>" + text + "</m:t></m:r>";
}
// An element of the equation: m(name, children).
inline std::string m(const std::string& name, const std::string& inner) {
  return "<m:" + name + ">" + inner + "</m:" + name + ">";
}
// A property with a value.
inline std::string mv(const std::string& name, const std::string& val) { return "<m:" + name + " m:val=\"" + val + "\"/>"; }
inline std::string frac(const std::string& num, const std::string& den, const std::string& pr = "") {
  return m("f", (pr.empty() ? "" : m("fPr", pr)) + m("num", num) + m("den", den));
}
inline std::string sym(const std::string& font, const std::string& code) {
  return "<w:r><w:sym w:font=\"" + font + "\" w:char=\"" + code + "\"/></w:r>";
}
// Markup compatibility, as Word writes a text box: a choice that needs `requires`, and a fallback.
inline std::string alternate(const std::string& requires_, const std::string& choice, const std::string& fallback) {
  return "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
         "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" xmlns:v=\"urn:schemas-microsoft-com:vml\">"
         "<mc:Choice Requires=\"" + requires_ + "\">" + choice + "</mc:Choice><mc:Fallback>" + fallback +
         "</mc:Fallback></mc:AlternateContent>";
}
// A DrawingML text box and a VML one, holding blocks.
inline std::string shape_box(const std::string& blocks) {
  return "<w:drawing><wp:anchor><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData><wps:wsp><wps:spPr/><wps:txbx>"
         "<w:txbxContent>" + blocks + "</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic>"
         "</wp:anchor></w:drawing>";
}
inline std::string vml_box(const std::string& blocks) {
  return "<w:pict><v:shapetype id=\"_x0000_t202\"/><v:shape type=\"#_x0000_t202\"><v:textbox><w:txbxContent>" + blocks +
         "</w:txbxContent></v:textbox></v:shape></w:pict>";
}

// A five-row question table of the given type code with the question cell's content and options.
inline std::string question(const std::string& ts, const std::string& kj, const std::string& qs,
                            const std::vector<std::pair<std::string, std::string>>& ops = {}) {
  std::vector<std::string> rows = {kv("TS", ts), kv("KD", ""), kv("KJ", kj), kv("ABS", ""), tr({p(t("SOAL")), qs})};
  for (const auto& [k, v] : ops) rows.push_back(kv(k, v));
  return tbl(rows);
}

// A .docx package with the document part, its relationships and further entries.
inline void write_docx(const std::string& path, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& rels = {},
                       std::vector<RawEntry> more = {}) {
  more.insert(more.begin(), {"word/_rels/document.xml.rels", relationships(rels)});
  more.insert(more.begin(), {"word/document.xml", document(body)});
  make_zip(path, more);
}

}  // namespace cbt::testing::docx
