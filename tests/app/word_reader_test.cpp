// The Word reader on what word processors other than the template's write: markers and
// containers in cells, every piece of a run, runs in containers, equations, anchored pictures,
// upper-case image extensions and automatic list numbers; and the documents pandoc, python-docx
// and LibreOffice Writer make at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app/document_fixture.hpp"
#include "app/word_writers.hpp"
#include "domain/document_reader.hpp"
#include "helper/word_processing_helper.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::docx;
using cbt::testing::list_files;
using cbt::testing::read_file;
using cbt::testing::TempDir;

class WordReader : public ::testing::Test {
 protected:
  TempDir storage, uploads;
  std::string up(const std::string& name) const { return uploads / name; }
  domain::SoulDocument read(const std::string& path) {
    return helper::NewWordProcessingHelper()->GetSoul(Context(), path, storage.path(), kMediaDir);
  }
  static std::string src(const std::string& storagePath) { return "{{.BaseURL}}/wormhole/" + storagePath; }
};

const std::string kMath = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";
std::string math(const std::string& inner) { return "<m:oMath " + kMath + ">" + inner + "</m:oMath>"; }
std::string mr(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }

// What other writers put in a question cell, and the HTML each piece gives. Only the question
// cell differs between the cases.
TEST_F(WordReader, ReadsWhatEveryWriterPutsInACell) {
  struct Case {
    std::string name, cell, want;
  };
  const std::vector<Case> cases = {
      {"markers stand in the cell",
       "<w:bookmarkStart w:id=\"0\" w:name=\"soal-1\"/>" + p(t("a")) +
           "<w:bookmarkEnd w:id=\"0\"/><w:proofErr w:type=\"spellStart\"/><w:permStart w:id=\"1\" w:edGrp=\"everyone\"/>"
           "<w:permEnd w:id=\"1\"/><w:commentRangeStart w:id=\"2\"/>" + p(t("b")) + "<w:commentRangeEnd w:id=\"2\"/>",
       "<p>a&nbsp;</p><p>b&nbsp;</p>"},
      {"content controls and custom XML in the cell",
       "<w:sdt><w:sdtPr><w:alias w:val=\"Jawaban\"/></w:sdtPr><w:sdtContent>" + p(t("a")) +
           "<w:sdt><w:sdtContent>" + tbl({tr({p(t("n"))})}) + "</w:sdtContent></w:sdt></w:sdtContent></w:sdt>"
           "<w:customXml w:element=\"soal\"><w:customXmlPr/>" + p(t("b")) + "</w:customXml>",
       "<p>a&nbsp;</p><table><tr><td style='border: 0.5px solid'><p>n&nbsp;</p></td></tr></table><p>b&nbsp;</p>"},
      {"every text of a run, in order, with its breaks and tabs",
       p("<w:r><w:rPr><w:b/></w:rPr><w:t>A</w:t><w:br/><w:t>B</w:t><w:tab/><w:t>C</w:t><w:cr/><w:t>D</w:t></w:r>"),
       "<p><b>A<br>B C<br>D</b>&nbsp;</p>"},
      {"a break or a tab in a run of its own",
       p(t("air.") + "<w:r><w:br/></w:r>" + t("Tulis") + "<w:r><w:tab/></w:r>" + t("x") +
         "<w:r><w:br w:type=\"page\"/></w:r>"),
       "<p>air.<br>Tulis x<br>&nbsp;</p>"},
      {"runs in containers of the paragraph; deleted text stays out",
       p("<w:hyperlink r:id=\"rId9\">" + t("tautan") + "</w:hyperlink>" +
         "<w:smartTag w:uri=\"urn:x\" w:element=\"place\">" + t(" Jakarta") + "</w:smartTag>" +
         "<w:ins w:id=\"1\" w:author=\"g\">" + t(" baru") + "</w:ins>" +
         "<w:del w:id=\"2\" w:author=\"g\"><w:r><w:delText> lama</w:delText></w:r></w:del>" +
         "<w:moveFrom w:id=\"3\" w:author=\"g\">" + t(" pindah") + "</w:moveFrom>" +
         "<w:fldSimple w:instr=\" PAGE \">" + t(" 3") + "</w:fldSimple>" +
         "<w:sdt><w:sdtPr/><w:sdtContent>" + t(" isi") + "</w:sdtContent></w:sdt>" +
         "<w:customXml w:element=\"x\"><w:hyperlink w:anchor=\"a\">" + t(" dalam") + "</w:hyperlink></w:customXml>"),
       "<p>tautan Jakarta baru 3 isi dalam&nbsp;</p>"},
      {"a complex field shows its result, not its instruction",
       p("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> HYPERLINK \"x\" </w:instrText></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + t("hasil") +
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"),
       "<p>hasil&nbsp;</p>"},
      {"an equation among the runs, with superscripts and subscripts",
       p(t("Rumus energi ") +
         math(mr("E=m") + "<m:sSup><m:sSupPr><m:ctrlPr/></m:sSupPr><m:e>" + mr("c") + "</m:e><m:sup>" + mr("2") +
              "</m:sup></m:sSup>") +
         t(" dan ") + math("<m:sSub><m:e>" + mr("H") + "</m:e><m:sub>" + mr("2") + "</m:sub></m:sSub>" + mr("O")) +
         t(" berlaku.")),
       "<p>Rumus energi E=mc<sup>2</sup> dan H<sub>2</sub>O berlaku.&nbsp;</p>"},
      {"a displayed equation: scripts, delimiters, fractions and roots keep their signs",
       p("<m:oMathPara " + kMath + "><m:oMathParaPr/><m:oMath>" + "<m:sSubSup><m:e>" + mr("x") + "</m:e><m:sub>" +
         mr("i") + "</m:sub><m:sup>" + mr("2") + "</m:sup></m:sSubSup>" + mr("+") +
         "<m:sSup><m:e><m:d><m:dPr><m:ctrlPr/></m:dPr><m:e>" + mr("a+b") + "</m:e></m:d></m:e><m:sup>" + mr("n") +
         "</m:sup></m:sSup>" + mr("=") + "<m:f><m:num>" + mr("1") + "</m:num><m:den>" + mr("2") + "</m:den></m:f>" +
         "<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e>" + mr("y&lt;z") + "</m:e></m:rad>" +
         "</m:oMath></m:oMathPara>"),
       "<p>x<sub>i</sub><sup>2</sup>+(a+b)<sup>n</sup>=1/2\xE2\x88\x9Ay&lt;z&nbsp;</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_docx(up("w.docx"), question("PG", "A", c.cell, {{"A", "x"}}));
    auto doc = read(up("w.docx"));
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].Qs, c.want);
  }
}

// Key cells read the same pieces as plain text: every text, a tab as a space, a break as a line.
TEST_F(WordReader, KeyCellsReadEveryText) {
  write_docx(up("k.docx"),
             tbl({tr({"<w:bookmarkStart w:id=\"0\" w:name=\"k\"/>" + p(t("T") + "<w:hyperlink>" + t("S") + "</w:hyperlink>"),
                      "<w:sdt><w:sdtContent>" + p(t("ESY")) + "</w:sdtContent></w:sdt>"}),
                  kv("KD", ""),
                  tr({p(t("KJ")), p("<w:r><w:t>Jawaban</w:t><w:br/><w:t>dan</w:t><w:tab/><w:t>alasan</w:t></w:r>")}),
                  kv("ABS", ""), kv("SOAL", "q")}));
  auto doc = read(up("k.docx"));
  ASSERT_EQ(doc.souls.size(), 1u);
  EXPECT_EQ(doc.souls[0].Ts, "ESY");
  EXPECT_EQ(doc.souls[0].Kj, "Jawaban\ndan alasan");
}

// Pictures anchored to a character or paragraph (LibreOffice's default), images whose extension
// is upper case, and a relationship target written as an absolute package path.
TEST_F(WordReader, AnchoredPicturesAndUpperCaseExtensions) {
  auto anchored = [](const std::string& embed) {
    return "<w:r><w:drawing><wp:anchor behindDoc=\"0\" simplePos=\"0\"><wp:simplePos x=\"0\" y=\"0\"/>"
           "<wp:positionH relativeFrom=\"column\"><wp:align>center</wp:align></wp:positionH><wp:extent cx=\"1\" cy=\"1\"/>"
           "<wp:wrapSquare wrapText=\"largest\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" +
           embed + "\"/></pic:blipFill><pic:spPr><a:xfrm><a:ext cx=\"12700\" cy=\"12700\"/></a:xfrm></pic:spPr></pic:pic>"
           "</a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>";
  };
  write_docx(up("a.docx"),
             question("PG", "A", p(anchored("rId1") + t("teks")) + p(picture("rId2")) + p(picture("rId3")), {{"A", "x"}}),
             {{"rId1", "media/image1.png"}, {"rId2", "media/FOTO.JPG"}, {"rId3", "/word/media/image3.Png"}},
             {{"word/media/image1.png", png()}, {"word/media/FOTO.JPG", png()}, {"word/media/image3.Png", png()}});
  auto doc = read(up("a.docx"));
  ASSERT_EQ(doc.souls.size(), 1u);
  ASSERT_EQ(doc.images.size(), 3u);
  const std::regex stored(kMediaDir + "/[0-9A-HJKMNP-TV-Z]{26}\\.(png|jpg)");
  for (const auto& img : doc.images) {
    EXPECT_TRUE(std::regex_match(img, stored)) << img << " (stored with the extension in lower case)";
    EXPECT_EQ(read_file(storage / img), png());
  }
  EXPECT_TRUE(doc.images[1].ends_with(".jpg")) << doc.images[1];
  EXPECT_EQ(doc.souls[0].Qs, "<p><img src='" + src(doc.images[0]) + "' alt='gambar'/>teks&nbsp;</p>"
                             "<p><img src='" + src(doc.images[1]) + "' alt='gambar'/>&nbsp;</p>"
                             "<p><img src='" + src(doc.images[2]) + "' alt='gambar'/>&nbsp;</p>");
}

// A question table standing in a content control or custom XML at body level is read like any
// other.
TEST_F(WordReader, TablesInBodyContainers) {
  write_docx(up("b.docx"), "<w:sdt><w:sdtPr/><w:sdtContent>" + question("PG", "A", p(t("satu"))) +
                               "</w:sdtContent></w:sdt><w:customXml w:element=\"x\">" + question("ESY", "", p(t("dua"))) +
                               "</w:customXml><w:bookmarkStart w:id=\"1\"/>");
  auto doc = read(up("b.docx"));
  ASSERT_EQ(doc.souls.size(), 2u);
  EXPECT_EQ(doc.souls[0].Qs, "<p>satu&nbsp;</p>");
  EXPECT_EQ(doc.souls[1].Ts, "ESY");
}

// ---- automatic list numbers -----------------------------------------------------------------------

// word/numbering.xml: one abstractNum per entry of `levels` (abstractNumId = its index), each level
// "fmt:text[:start]"; then the nums, numId -> abstractNumId with start overrides per level.
struct NumDef {
  std::string numId, abstractId;
  std::vector<std::pair<int, int>> starts;  // ilvl, startOverride
};
std::string numbering_xml(const std::vector<std::vector<std::string>>& levels, const std::vector<NumDef>& nums) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:numbering "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
  for (std::size_t a = 0; a < levels.size(); ++a) {
    out += "<w:abstractNum w:abstractNumId=\"" + std::to_string(a) + "\"><w:multiLevelType w:val=\"multilevel\"/>";
    for (std::size_t l = 0; l < levels[a].size(); ++l) {
      const auto& d = levels[a][l];
      const auto c1 = d.find(':'), c2 = d.find(':', c1 + 1);
      out += "<w:lvl w:ilvl=\"" + std::to_string(l) + "\"><w:start w:val=\"" +
             (c2 == std::string::npos ? "1" : d.substr(c2 + 1)) + "\"/><w:numFmt w:val=\"" + d.substr(0, c1) +
             "\"/><w:lvlText w:val=\"" + d.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1) +
             "\"/><w:pPr><w:ind w:left=\"720\"/></w:pPr></w:lvl>";
    }
    out += "</w:abstractNum>";
  }
  for (const auto& n : nums) {
    out += "<w:num w:numId=\"" + n.numId + "\"><w:abstractNumId w:val=\"" + n.abstractId + "\"/>";
    for (const auto& [l, s] : n.starts)
      out += "<w:lvlOverride w:ilvl=\"" + std::to_string(l) + "\"><w:startOverride w:val=\"" + std::to_string(s) +
             "\"/></w:lvlOverride>";
    out += "</w:num>";
  }
  return out + "</w:numbering>";
}

std::string numbered(const std::string& text, const std::string& numId, int ilvl = 0, const std::string& style = "") {
  return p(t(text), (style.empty() ? "" : "<w:pStyle w:val=\"" + style + "\"/>") + "<w:numPr><w:ilvl w:val=\"" +
                        std::to_string(ilvl) + "\"/><w:numId w:val=\"" + numId + "\"/></w:numPr>");
}
// A list item in the shape the reader writes.
std::string li(const std::string& marker, const std::string& text) {
  return "<li class='flex items-center'><div class='w-4'>" + marker + "</div><div><p>" + text + "&nbsp;</p></div></li>";
}
const std::string kBullet = "&#x2022;";
const std::string kUl = "<ul class='space-y-1'>";

TEST_F(WordReader, ListNumbersFromTheNumberingPart) {
  const std::string numbering = numbering_xml(
      {{"decimal:%1.", "lowerLetter:%2)", "lowerRoman:(%3)"},
       {"upperRoman:%1.", "upperLetter:%1.%2."},
       {"bullet:\xEF\x82\xB7", "decimal:%2."},
       {"decimalZero:%1", "none:"}},
      {{"1", "0", {}}, {"2", "0", {{0, 5}}}, {"3", "1", {}}, {"4", "2", {}}, {"5", "3", {}}, {"6", "9", {}}});
  const std::string styles =
      "<?xml version=\"1.0\"?><w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"/>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:basedOn w:val=\"Normal\"/><w:pPr><w:numPr>"
      "<w:numId w:val=\"3\"/></w:numPr></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Soal\"><w:basedOn w:val=\"ListNumber\"/></w:style></w:styles>";
  struct Case {
    std::string name, cell, want;
  };
  const std::vector<Case> cases = {
      {"levels count on their own and restart below a level that advances",
       numbered("a", "1") + numbered("b", "1", 1) + numbered("c", "1", 1) + numbered("d", "1", 2) + numbered("e", "1") +
           numbered("f", "1", 1) + numbered("g", "1", 2) + numbered("h", "1", 2) + numbered("i", "1", 2) +
           numbered("j", "1", 2),
       kUl + li("1. ", "a") + li("a) ", "b") + li("b) ", "c") + li("(i) ", "d") + li("2. ", "e") + li("a) ", "f") +
           li("(i) ", "g") + li("(ii) ", "h") + li("(iii) ", "i") + li("(iv) ", "j") + "</ul>"},
      {"a list of its own starts at its start override and goes on after other paragraphs",
       numbered("a", "2") + numbered("b", "2") + p(t("teks")) + numbered("c", "2"),
       kUl + li("5. ", "a") + li("6. ", "b") + "</ul><p>teks&nbsp;</p>" + kUl + li("7. ", "c") + "</ul>"},
      {"roman and letter formats in upper case, and a level text that names two levels",
       numbered("a", "3") + numbered("b", "3", 1) + numbered("c", "3", 1) + numbered("d", "3"),
       kUl + li("I. ", "a") + li("I.A. ", "b") + li("I.B. ", "c") + li("II. ", "d") + "</ul>"},
      {"a bullet format shows the bullet; the level below counts on",
       numbered("a", "4") + numbered("b", "4", 1) + numbered("c", "4", 1),
       kUl + li(kBullet, "a") + li("1. ", "b") + li("2. ", "c") + "</ul>"},
      {"numbering from the paragraph's style and the styles it is based on",
       p(t("a"), "<w:pStyle w:val=\"ListNumber\"/>") + p(t("b"), "<w:pStyle w:val=\"Soal\"/>"),
       kUl + li("I. ", "a") + li("II. ", "b") + "</ul>"},
      {"numbering id 0 takes the numbering away; a list the part does not define keeps the old rule",
       p(t("a"), "<w:pStyle w:val=\"ListNumber\"/><w:numPr><w:numId w:val=\"0\"/></w:numPr>") +
           numbered("b", "6", 0, "ListParagraph") + numbered("c", "7", 0, "ListParagraph") + numbered("d", "99"),
       "<p>a&nbsp;</p>" + kUl + li(kBullet, "b") + li("1. ", "c") + "</ul><p>d&nbsp;</p>"},
      {"decimal with a leading zero, and a level without a number",
       numbered("a", "5") + numbered("b", "5", 1), kUl + li("01 ", "a") + li(" ", "b") + "</ul>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_docx(up("n.docx"), question("PG", "A", c.cell, {{"A", "x"}}), {},
               {{"word/numbering.xml", numbering}, {"word/styles.xml", styles}});
    auto doc = read(up("n.docx"));
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].Qs, c.want);
  }
}

// One list goes on over the cells and tables of a document, as the word processor numbers it; a
// letter list runs past Z; a numbering part that does not decode leaves the old rule.
TEST_F(WordReader, ListNumbersGoOnOverTheDocument) {
  std::string many;
  for (int i = 0; i < 28; ++i) many += numbered("x", "2");
  write_docx(up("d.docx"),
             question("PG", "A", numbered("a", "1") + numbered("b", "1"), {{"A", "c"}}) +
                 question("ESY", "", numbered("d", "1") + many),
             {}, {{"word/numbering.xml", numbering_xml({{"decimal:%1."}, {"upperLetter:%1"}}, {{"1", "0", {}}, {"2", "1", {}}})}});
  auto doc = read(up("d.docx"));
  ASSERT_EQ(doc.souls.size(), 2u);
  EXPECT_EQ(doc.souls[0].Qs, kUl + li("1. ", "a") + li("2. ", "b") + "</ul>");
  const auto& q2 = doc.souls[1].Qs;
  EXPECT_EQ(q2.rfind(kUl + li("3. ", "d") + li("A ", "x"), 0), 0u) << q2;
  EXPECT_NE(q2.find(li("Z ", "x") + li("AA ", "x") + li("BB ", "x") + "</ul>"), std::string::npos) << q2;

  write_docx(up("bad.docx"), question("PG", "A", numbered("a", "1", 0, "ListParagraph") + numbered("b", "1")), {},
             {{"word/numbering.xml", "<w:numbering><w:num"}});
  doc = read(up("bad.docx"));
  ASSERT_EQ(doc.souls.size(), 1u);
  EXPECT_EQ(doc.souls[0].Qs, kUl + li(kBullet, "a") + "</ul><p>b&nbsp;</p>");
}

// ---- real writers ---------------------------------------------------------------------------------

// The HTML of the question cell of each writer's document; "<img/>" stands for a stored picture.
TEST_F(WordReader, DocumentsOfRealWriters) {
  struct Case {
    std::string name;
    cbt::testing::writers::Written doc;
    std::string qs;
  };
  const std::string dir = uploads.path();
  std::vector<Case> cases = {
      {"pandoc", cbt::testing::writers::pandoc_docx(dir),
       "<p>Rumus energi E=mc<sup>2</sup> dan H<sub>2</sub>O berlaku. Lihat tautan.&nbsp;</p>" + kUl +
           li("1. ", "satu") + li("2. ", "dua") + "</ul>"},
      {"python-docx", cbt::testing::writers::python_docx(dir),
       "<p>Baris satu<br>baris dua air.<br>Tulis <b>jawaban</b>&nbsp;</p>" + kUl + li("1. ", "pernyataan satu") +
           li("2. ", "pernyataan dua") + li("3. ", "pernyataan tiga") + "</ul><p><img/>&nbsp;</p>"},
      {"LibreOffice", cbt::testing::writers::libreoffice_docx(dir),
       "<p>Baris satu<br>baris dua air. Buka tautan ini.&nbsp;</p><p><img/>Gambar&nbsp;</p>" + kUl +
           li("1. ", "satu") + li("2. ", "dua") + li("a) ", "dua-a") + li("b) ", "dua-b") + li("3. ", "tiga") + "</ul>"},
  };
  std::string missing;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.doc.path.empty()) {
      missing += c.doc.missing + "\n";
      continue;
    }
    auto doc = read(c.doc.path);
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].Ts, "PG");
    const std::string& qs = doc.souls[0].Qs;
    const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*)' alt='gambar'/>");
    EXPECT_EQ(std::regex_replace(qs, img, "<img/>"), c.qs);
    for (std::sregex_iterator m(qs.begin(), qs.end(), img), end; m != end; ++m)
      EXPECT_NE(std::find(doc.images.begin(), doc.images.end(), (*m)[1].str()), doc.images.end()) << (*m)[1];
    EXPECT_GE(doc.souls[0].Ops.size(), 2u);
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

}  // namespace
