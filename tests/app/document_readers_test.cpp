// The three archive readers of the question import (Word, HTML page, image zip): what each makes
// of a good document, of a wrong table layout and of a damaged file, the LibreOffice-made
// fixtures, and that a refused reading leaves none of its images behind.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "app/document_fixture.hpp"
#include "domain/document_bounds.hpp"
#include "domain/document_reader.hpp"
#include "reader/jobs/archive.hpp"
#include "reader/html/page.hpp"
#include "reader/word/document.hpp"
#include "reader/zip/images.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::docx;
using cbt::testing::list_files;
using cbt::testing::make_zip;
using cbt::testing::RawEntry;
using cbt::testing::read_file;
using cbt::testing::TempDir;
using cbt::testing::write_file;

// Matches a whole storage path, since regex_match leaves no room for text before or after it: the
// media folder, then 26 characters of digits and capitals without I, L, O and U, then a lower-case
// extension. A file that came in as .PNG must therefore be stored as .png to pass.
const std::regex kStored("directory-media-01J0000000000000000000TEST/[0-9A-HJKMNP-TV-Z]{26}\\.[a-z]+");

class Readers : public ::testing::Test {
 protected:
  // Two directories, so that the archives a test writes under uploads do not count among the files
  // that stored() finds under storage. GoogleTest builds a new fixture for each test, which gives
  // every test its own empty pair.
  TempDir storage, uploads;
  std::string up(const std::string& name) const { return uploads / name; }

  // Every stored file (storage paths), sorted.
  std::vector<std::string> stored() const { return list_files(storage.path()); }
  // Checks three things that have to agree: the paths the document lists, a non-empty file behind
  // each of them, and the total under storage. The last one catches a file that was stored but not
  // listed. It holds only while nothing else was stored before, so a test reading twice into the
  // same storage has to call this after its first reading.
  void expect_images(const domain::SoulDocument& doc, std::size_t n) const {
    EXPECT_EQ(doc.images.size(), n);
    for (const auto& img : doc.images) {
      EXPECT_TRUE(std::regex_match(img, kStored)) << img;
      EXPECT_EQ(read_file(storage / img).empty(), false) << img;
    }
    EXPECT_EQ(stored().size(), n);
  }
  // The image tag of a stored path as the readers write it.
  static std::string src(const std::string& storagePath) { return "{{.BaseURL}}/wormhole/" + storagePath; }
};

// ---- Word ---------------------------------------------------------------------------------------

TEST_F(Readers, WordGoodDocument) {
  // The question cell holds, in order, styled runs, a picture without and one with a size, list
  // items of two list ids, a plain paragraph, one more item and a nested table. Id 7 comes out
  // numbered and id 3 as bullets. The sequence matters: the bullet stands between two items of id
  // 7 and the plain paragraph before the last one, so the expected text shows where numbering goes
  // on and where it begins again.
  const std::string qs =
      p(t("a &lt; b ") + t("x", "<w:b w:val=\"0\"/><w:vertAlign w:val=\"superscript\"/>") + t("y", "<w:u/><w:i/>")) +
      p(picture("rId1")) + p(picture("rId1", "rId2", 150, 75)) + item(t("satu"), "7") + item(t("dua"), "7") +
      item(t("tiga"), "7") + item(t("titik"), "3") + item(t("empat"), "7") + p(t("biasa")) + item(t("lagi"), "7") +
      tbl({tr({p(t("1")), p(t("2")), p(t("3"))}), tr({p(t("4")), p(t("5")), p(t("6"))})});
  // The rows stand out of the usual template order and KJ is missing. KD before TS shows that rows
  // are found by their key, and the lower-case "ts" row neither replaces the type PG nor becomes
  // an option. The last row has an empty key and still counts as an option.
  const std::string first = tbl({kv("KD", "KD-1"), kv("TS", "PG"), kv("ts", "ESY"), kv("ABS", "N"),
                                 tr({p(t("SOAL")), qs}), kv("A", "Jakarta"), tr({p(""), p(t("tanpa kunci"))})});
  // the value typed, then Enter: the last paragraph is empty
  const std::string second = tbl({kv("TS", "ESY"), tr({p(t("KJ")), p(t("jawab")) + p("")}), kv("KD", "x"),
                                  kv("ABS", ""), kv("SOAL", "Uraikan")});
  // The relationships name just two of the four pictures. The thumbnail and image3 are referred to
  // nowhere, yet they are expected among the stored images, so storing does not depend on a
  // picture being shown. The heading paragraph stands outside both tables and yields no question.
  write_docx(up("soal.docx"), p(t("Judul")) + first + p("") + second, {{"rId1", "media/image1.png"}, {"rId2", "media/image2.svg"}},
             {{"word/media/image1.png", png()}, {"word/media/image2.svg", "<svg/>"},
              {"docProps/thumbnail.jpeg", png()}, {"word/media/image3.PNG", png()}});

  auto doc = reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("soal.docx"), storage.path(), kMediaDir);
  // An ASSERT, because the lines below index souls[0] and souls[1]; after a mere EXPECT a short
  // result would be read past its end.
  ASSERT_EQ(doc.souls.size(), 2u);
  expect_images(doc, 4);  // .png, .svg, the thumbnail and the upper-case .PNG (stored as .png)

  std::string png_path, svg_path;
  // The stored names are made during the reading, so the test has to find them by extension before
  // it can write the expected markup. Three of the four images end in .png, and the check for an
  // empty png_path keeps the first of them, the one rId1 points to. Without it the last .png would
  // win and the comparison below would fail.
  for (const auto& img : doc.images) {
    if (img.ends_with(".png") && png_path.empty()) png_path = img;  // image1.png comes first
    if (img.ends_with(".svg")) svg_path = img;
  }
  const auto& s = doc.souls[0];
  EXPECT_EQ(s.Ts, "PG");
  EXPECT_EQ(s.Kd, "KD-1");
  EXPECT_EQ(s.Kj, "");
  EXPECT_EQ(s.Abs, "N");
  // Compared as exact text, so a change of spacing or tag order shows here. The picture given as
  // 150 by 75 comes out as 200 by 100, a factor of 4/3, as from points at 72 to the inch to pixels
  // at 96. The numbered items run 1, 2, 3, then 4 after the bullet within the same list, while the
  // plain paragraph closes the list and the next item starts again at 1.
  EXPECT_EQ(s.Qs, "<p>a &lt; b <b><sup>x</b></sup><u><i>y</i></u>&nbsp;</p>"
                  "<p><img src='" + src(png_path) + "' alt='gambar'/>&nbsp;</p>"
                  "<p><img src='" + src(svg_path) + "' alt='gambar' width='200' height='100'/>&nbsp;</p>"
                  "<ul class='space-y-1'>"
                  "<li class='flex items-center'><div class='w-4'>1. </div><div><p>satu&nbsp;</p></div></li>"
                  "<li class='flex items-center'><div class='w-4'>2. </div><div><p>dua&nbsp;</p></div></li>"
                  "<li class='flex items-center'><div class='w-4'>3. </div><div><p>tiga&nbsp;</p></div></li>"
                  "<li class='flex items-center'><div class='w-4'>&#x2022;</div><div><p>titik&nbsp;</p></div></li>"
                  "<li class='flex items-center'><div class='w-4'>4. </div><div><p>empat&nbsp;</p></div></li>"
                  "</ul><p>biasa&nbsp;</p>"
                  "<ul class='space-y-1'>"
                  "<li class='flex items-center'><div class='w-4'>1. </div><div><p>lagi&nbsp;</p></div></li>"
                  "<table><tr><td style='border: 0.5px solid'><p>1&nbsp;</p></td><td style='border: 0.5px solid'>"
                  "<p>2&nbsp;</p></td><td style='border: 0.5px solid'><p>3&nbsp;</p></td></tr><tr>"
                  "<td style='border: 0.5px solid'><p>4&nbsp;</p></td><td style='border: 0.5px solid'><p>5&nbsp;</p>"
                  "</td><td style='border: 0.5px solid'><p>6&nbsp;</p></td></tr></table></ul>")
      << "(b with val 0 is still bold: the superscript run is bold)";
  ASSERT_EQ(s.Ops.size(), 2u);
  EXPECT_EQ(s.Ops[0], (std::vector<std::string>{"A", "<p>Jakarta&nbsp;</p>"}));
  EXPECT_EQ(s.Ops[1], (std::vector<std::string>{"", "<p>tanpa kunci&nbsp;</p>"}));

  const auto& e = doc.souls[1];
  EXPECT_EQ(e.Ts, "ESY");
  // The answer cell held "jawab" followed by an empty paragraph, and the value read is empty: text
  // typed before a final Enter does not reach Kj.
  EXPECT_EQ(e.Kj, "");
  EXPECT_EQ(e.Qs, "<p>Uraikan&nbsp;</p>");
  EXPECT_TRUE(e.Ops.empty());
}

TEST_F(Readers, WordBoldSuperscriptClosesSuperscriptLast) {
  write_docx(up("a.docx"), question("PG", "A", p(t("x", "<w:b/><w:vertAlign w:val=\"superscript\"/>"))));
  auto doc = reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("a.docx"), storage.path(), kMediaDir);
  ASSERT_EQ(doc.souls.size(), 1u);
  EXPECT_EQ(doc.souls[0].Qs, "<p><b><sup>x</b></sup>&nbsp;</p>");
}

TEST_F(Readers, WordRefusedDocumentsLeaveNoImages) {
  // Each refused document carries a picture. Without one, the check that storage is empty would
  // pass even if the reader left files behind.
  const std::vector<RawEntry> images = {{"word/media/image1.png", png()}};
  // error is a part of the expected message, not the whole of it, so the reader may put more text
  // around it.
  struct Case {
    std::string name, body, error;
  };
  // The first case puts a good question before the bad table, so one bad table refuses the whole
  // document and not just itself. The case with a real NUL is joined from pieces because a literal
  // "kiri\0kanan" turned into a std::string would end at the NUL, and the reader would get plain
  // "kiri".
  const std::vector<Case> cases = {
      {"short title table", question("PG", "A", p(t("q"))) + tbl({kv("Judul", ""), kv("Kelas", "")}),
       domain::ErrInvalidTemplateDocx.what()},
      {"row of one cell", tbl({kv("TS", "PG"), kv("KD", ""), tr({p(t("KJ"))}), kv("ABS", ""), kv("SOAL", "q")}),
       domain::ErrInvalidTemplateDocx.what()},
      {"content the reader cannot show, in a cell",
       question("PG", "A", "<w:altChunk r:id=\"rId9\"/>" + p(t("q"))), "unknown element"},
      {"a reference to the NUL character in a text, which would cut it",
       question("PG", "A", p(t("kiri&#0;kanan sisa kalimat"))), "the character reference &#0; names a character XML does not allow"},
      {"a NUL character itself", question("PG", "A", p(t(std::string("kiri") + '\0' + "kanan"))), "the part holds a NUL character"},
      {"a reference to a control character in an equation's text",
       question("PG", "A", p("<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><m:r><m:t>x&#x1;"
                             "</m:t></m:r></m:oMath>")),
       "the character reference &#x1; names a character XML does not allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_docx(up("bad.docx"), c.body, {}, images);
    // Caught by hand rather than with EXPECT_THROW, because the message has to be compared too.
    // Catching std::exception lets the cases differ in the type they throw, and ADD_FAILURE lets
    // the loop go on to the next case when a document is accepted.
    try {
      reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("bad.docx"), storage.path(), kMediaDir);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(stored().empty());
  }
}

// Damage at three depths: a file that has a zip's first bytes and nothing usable behind them, a
// sound archive without word/document.xml, and a document part whose XML ends with its elements
// still open. The last one is held only to std::exception, the first two to domain::Failure.
TEST_F(Readers, WordDamagedFiles) {
  write_file(up("broken.docx"), "PK\x03\x04 this is no archive");
  EXPECT_THROW(reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("broken.docx"), storage.path(), kMediaDir),
               domain::Failure);
  // The picture is here so that the check of storage at the end has something to find if the
  // refusal leaves files behind.
  make_zip(up("nodoc.docx"), {{"word/media/image1.png", png()}});
  EXPECT_THROW(reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("nodoc.docx"), storage.path(), kMediaDir),
               domain::Failure);
  make_zip(up("badxml.docx"),
           {{"word/document.xml", "<w:document><w:body><w:tbl>"}, {"word/_rels/document.xml.rels", relationships({})}});
  EXPECT_THROW(reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("badxml.docx"), storage.path(), kMediaDir),
               std::exception);
  EXPECT_TRUE(stored().empty());
}

// A document without any table is not an error: it gives no questions, and its picture is stored
// and listed all the same.
TEST_F(Readers, WordNoTablesStillStoresImages) {
  write_docx(up("plain.docx"), p(t("Hanya teks")), {}, {{"word/media/image1.png", png()}});
  auto doc = reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("plain.docx"), storage.path(), kMediaDir);
  EXPECT_TRUE(doc.souls.empty());
  expect_images(doc, 1);
}

TEST_F(Readers, WordFromLibreOffice) {
  auto doc = reader::word::NewWordProcessingHelper()->GetSoul(
      Context(), std::string(CBT_SOURCE_DIR) + "/tests/fixtures/import/questions.docx", storage.path(), kMediaDir);
  ASSERT_EQ(doc.souls.size(), 5u);
  ASSERT_EQ(doc.images.size(), 1u);
  // Equal bytes, so the picture went from the archive to storage unchanged.
  EXPECT_EQ(read_file(storage / doc.images[0]), png());
  const auto& pg = doc.souls[0];
  EXPECT_EQ(pg.Ts, "PG");
  EXPECT_EQ(pg.Kd, "KD-1");
  EXPECT_EQ(pg.Kj, "B");
  EXPECT_EQ(pg.Qs, "<p>Ibu kota <b>Indonesia</b> &lt; x? <img src='" + src(doc.images[0]) +
                       "' alt='gambar' width='76' height='38'/>&nbsp;</p>");
  ASSERT_EQ(pg.Ops.size(), 3u);
  EXPECT_EQ(pg.Ops[1], (std::vector<std::string>{"B", "<p>Jakarta&nbsp;</p>"}));
  EXPECT_EQ(doc.souls[1].Ts, "ESY");
  // The Word reader gives the answer key as plain text, with a bare "&", while the question text
  // is markup and holds "&lt;". The page reader differs: for its own fixture the key is expected
  // with "&amp;".
  EXPECT_EQ(doc.souls[1].Kj, "Jawaban & alasan");
  EXPECT_EQ(doc.souls[1].Qs, "<p>Jelaskan <i>musim</i> di Indonesia.&nbsp;</p>");
  EXPECT_EQ(doc.souls[3].Abs, "N");
  EXPECT_EQ(doc.souls[3].Ops.size(), 4u);
  EXPECT_EQ(doc.souls[4].Ops[0][0], "Y");
}

// ---- HTML page ------------------------------------------------------------------------------------

std::string page_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Both cells go in as raw markup, so the caller writes its own entities: "A&amp;B" stays an
  // entity in the page. The pairs become rows in the order given, and nothing is added between
  // them.
  std::string out = "<table>";
  for (const auto& [a, b] : rows) out += "<tr><td>" + a + "</td><td>" + b + "</td></tr>";
  return out + "</table>";
}

TEST_F(Readers, HtmlPageReading) {
  // The argument is the folder of the page inside the archive; an empty one puts the page at the
  // top. The picture is added under "Soal/Soal_files/image001.png" while the page asks for
  // "Soal_files/image001.png", so it is found by its last two segments and not by its full path.
  reader::html::PageImages images("");
  images.Add("Soal/Soal_files/image001.png", "dir/X.png");
  // Begins with end tags that close nothing, to show that they do not upset the table that
  // follows. The question cell holds a table of its own, which has to stay part of the question:
  // two souls are expected, not three. The second template table has just two rows and is still
  // read.
  const std::string page =
      "<!DOCTYPE html><html><body></table></td></tr><p>Judul</p>" +
      page_table({{"TS", "<span>P</span><span>G</span>"},
                  {"KD", "A&amp;B"},
                  {"KJ", "B"},
                  {"ABS", "N"},
                  {"SOAL", "<p style=\"color:red\" class=k>a &lt;b&gt; <b>x</b> <i>y</i></p>"
                           "<img src=\"Soal_files/image001.png\" style=\"w\"><img src=\"Soal_files/none.png\">"
                           "<table border=1><tr><td class=c>n</td></tr></table>"},
                  {"A", "Jakarta"},
                  {"B", "<p>Bandung</p>"}}) +
      page_table({{"TS", "ESY"}, {"KD", ""}});
  auto souls = reader::html::ReadHtmlPage(page, images);
  ASSERT_EQ(souls.size(), 2u);
  const auto& s = souls[0];
  EXPECT_EQ(s.Ts, "PG") << "the cell's text as a browser shows it";
  EXPECT_EQ(s.Kd, "A&amp;B");
  EXPECT_EQ(s.Kj, "B");
  EXPECT_EQ(s.Abs, "N");
  // What the copy changes: a paragraph's style is emptied while a picture's style is kept,
  // unquoted attribute values get quotes, the blank between the bold and the italic text goes, and
  // tables and cells gain classes. The picture that was not found keeps its tag, with an address
  // that stops after "wormhole".
  EXPECT_EQ(s.Qs, "<p style=\"\" class=\"k\">a &lt;b&gt; <b>x</b><i>y</i></p>"
                  "<img src=\"{{.BaseURL}}/wormhole/dir/X.png\" style=\"w\">"
                  "<img src=\"{{.BaseURL}}/wormhole\">"
                  "<table border=\"1\" class=\"w-full\"><tr><td class=\"c\" class=\"border border-gray-400\">n</td></tr>"
                  "</table>")
      << "escaped markup stays escaped; stray end tags before the table change nothing";
  ASSERT_EQ(s.Ops.size(), 2u);
  // The option body is the cell's markup as it stood: bare "Jakarta" gets no paragraph around it,
  // unlike in the Word reader, and "<p>Bandung</p>" keeps its own.
  EXPECT_EQ(s.Ops[0], (std::vector<std::string>{"A", "Jakarta"}));
  EXPECT_EQ(s.Ops[1], (std::vector<std::string>{"B", "<p>Bandung</p>"}));
  // The question stays in the result even though it is not to be stored. LeftOut carries the
  // reason, so code that uses the souls has to look at it, and an empty LeftOut means there is
  // nothing against the table.
  EXPECT_EQ(s.LeftOut,
            "question text shows the picture \"Soal_files/none.png\", which the archive does not hold; the table "
            "was not stored")
      << "no question is stored showing no picture";
  EXPECT_EQ(souls[1].Ts, "ESY");
  EXPECT_TRUE(souls[1].Kj.empty());
  EXPECT_TRUE(souls[1].LeftOut.empty());
}

// The template values are the cells' texts as a browser shows them, however the writer laid
// them out: LibreOffice puts each paragraph's text on an indented line of its own, hand-made pages
// indent their cells, pandoc writes the first row of a table as th cells.
TEST_F(Readers, HtmlTemplateValuesAsABrowserShowsThem) {
  struct Case {
    std::string name, page;
    // Filled by position: the type comes first, then Kd, an empty third place, the answer key
    // fourth, Abs fifth and the options last. The option bodies are left empty because they are
    // not compared with the result.
    dto::Soul want;  // Ts, Kd, Kj, Abs and the option keys; Qs not compared
  };
  // Makes the end tag out of the start tag by putting a slash after its first character: "<td>"
  // gives "</td>" and "<th>" gives "</th>". This works only for a tag without attributes, since
  // these would be repeated in the end tag.
  auto row = [](const std::string& cell, const std::string& a, const std::string& b) {
    return "<tr>" + cell + a + cell.substr(0, 1) + "/" + cell.substr(1) + cell + b + cell.substr(0, 1) + "/" +
           cell.substr(1) + "</tr>";
  };
  const std::string lo = "\n\t\t\t";  // LibreOffice's line of its own
  // White space is folded and trimmed, a non-breaking space at the ends included: "\n A,\n  C "
  // becomes "A, C" and "&nbsp;B&nbsp;" becomes "B". Inline elements join without a gap, so P and G
  // in two elements give "PG", while a line break or a new paragraph counts as a blank: "KD<br>1"
  // gives "KD 1". A comment inside a cell adds nothing, and entities stay as written.
  const std::vector<Case> cases = {
      {"LibreOffice paragraphs",
       "<table>" + row("<td>", "<p>" + lo + "TS</p>", "<p class=\"western\">" + lo + "PG</p>\n\t\t") +
           row("<td>", "<p>KD</p>", "<p>" + lo + "KD-1</p>") + row("<td>", "<p>KJ</p>", "<p>" + lo + "B</p>") +
           row("<td>", "<p>ABS</p>", "<p>" + lo + "<br/>\n\n\t\t\t</p>") + row("<td>", "SOAL", "<p>q</p>") +
           row("<td>", "<p>" + lo + "A</p>", "<p>x</p>") + row("<td>", "<p>" + lo + "B</p>", "<p>y</p>") + "</table>",
       {"PG", "KD-1", "", "B", "", {{"A", ""}, {"B", ""}}}},
      {"hand-indented cells",
       "<table>\n  " + row("<td>", "TS", "\n    PGX\n  ") + row("<td>", "KD", "") + row("<td>", "KJ", "\n A,\n  C ") +
           row("<td>", "ABS", "\n N") + row("<td>", "SOAL", "q") + row("<td>", "\n  A\n", "x") +
           row("<td>", "&nbsp;B&nbsp;", "y") + "\n</table>",
       {"PGX", "", "", "A, C", "N", {{"A", ""}, {"B", ""}}}},
      {"pandoc th key row",
       "<table><thead>" + row("<th>", "TS", "BNR") + "</thead><tbody>" + row("<td>", "KD", "") +
           row("<td>", "KJ", "") + row("<td>", "ABS", "N") + row("<td>", "SOAL", "q") + row("<td>", " Y ", "p") +
           row("<td>", "\tN", "r") + "</tbody></table>",
       {"BNR", "", "", "", "N", {{"Y", ""}, {"N", ""}}}},
      {"split over inline elements and lines",
       "<table>" + row("<td>", "TS", "<span>P</span><b>G</b>") + row("<td>", "KD", "KD<br>1") +
           row("<td>", "KJ", "<p>Jawaban &amp;</p><p>alasan</p>") + row("<td>", "ABS", "<i> </i>") +
           row("<td>", "SOAL", "q") + row("<td>", "<b>A</b>.<!-- x --> 1", "x") + "</table>",
       {"PG", "KD 1", "", "Jawaban &amp; alasan", "", {{"A. 1", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto souls = reader::html::ReadHtmlPage(c.page, reader::html::PageImages(""));
    ASSERT_EQ(souls.size(), 1u);
    const auto& s = souls[0];
    EXPECT_EQ(s.Ts, c.want.Ts);
    EXPECT_EQ(s.Kd, c.want.Kd);
    EXPECT_EQ(s.Kj, c.want.Kj);
    EXPECT_EQ(s.Abs, c.want.Abs);
    // Keys are gathered into lists of their own, so that a mismatch prints both lists and the
    // empty bodies in the wanted value do not take part.
    std::vector<std::string> keys, wantKeys;
    for (const auto& op : s.Ops) keys.push_back(op[0]);
    for (const auto& op : c.want.Ops) wantKeys.push_back(op[0]);
    EXPECT_EQ(keys, wantKeys);
    ASSERT_EQ(s.Ops.size(), c.want.Ops.size());
    // The test for an empty list comes first and stops the expression there, so Ops[0] is not read
    // when there are no options.
    EXPECT_FALSE(s.Ops.empty() || s.Ops[0][1].empty()) << "each body belongs to its own row's key";
  }
  // The question itself is copied as written, white space included.
  auto souls = reader::html::ReadHtmlPage(page_table({{"TS", "ESY"}, {"KD", ""}, {"KJ", ""}, {"ABS", ""},
                                                {"SOAL", "<p>\n\t\t\tJelaskan <i>musim</i></p>"}}),
                                    reader::html::PageImages(""));
  ASSERT_EQ(souls.size(), 1u);
  EXPECT_EQ(souls[0].Qs, "<p>\n\t\t\tJelaskan <i>musim</i></p>");
}

// An img src is resolved as a browser resolves it against the page's folder, and never leaves
// the archive.
TEST(HtmlPageImages, ResolvedLikeABrowser) {
  // The page lies in "Ujian", so a relative address starts there, while the names added below are
  // full paths from the top of the archive.
  reader::html::PageImages images("Ujian");
  images.Add("Ujian/Ujian_files/a.png", "m/A.png");
  images.Add("Ujian/Ujian_files/foto kelas.png", "m/SPACE.png");
  images.Add("Ujian/Ujian_files/FOTO.PNG", "m/UPPER.png");
  images.Add("Ujian/top.png", "m/TOP.png");
  images.Add("gambar/lain.png", "m/OTHER.png");
  images.Add("a+b.png", "m/PLUS.png");
  images.Add("Arsip/Soal_files/image001.png", "m/WORD.png");
  // Exact resolving comes first: empty and "." segments drop out, a backslash counts as a slash,
  // and query and fragment are cut. Looser matches follow, by letter case, by "+" as a blank and
  // by the last two segments. "../a+b.png" shows that a plus is also tried as it stands.
  // "../../gambar/lain.png" climbs above the top and finds nothing, though its last two segments
  // name an entry; the addresses with a host are refused in the same way.
  const std::pair<const char*, const char*> cases[] = {
      {"./Ujian_files/a.png", "m/A.png"},
      {"Ujian_files/a.png", "m/A.png"},
      {"Ujian_files//./a.png?v=2#x", "m/A.png"},
      {"Ujian_files\\a.png", "m/A.png"},
      {"Ujian_files/foto%20kelas.png", "m/SPACE.png"},
      {"Ujian_files/foto+kelas.png", "m/SPACE.png"},  // the old query-style decoding, still found
      {"Ujian_files/FOTO.PNG", "m/UPPER.png"},
      {"ujian_files/foto.png", "m/UPPER.png"},  // as the teacher's own computer finds it
      {"top.png", "m/TOP.png"},
      {"../gambar/lain.png", "m/OTHER.png"},
      {"/gambar/lain.png", "m/OTHER.png"},
      {"../a+b.png", "m/PLUS.png"},
      {"Soal_files/image001.png", "m/WORD.png"},  // by the last two segments of the entry
      {"../../gambar/lain.png", ""},              // out of the archive
      {"http://example.com/Ujian_files/a.png", ""},
      {"//example.com/Ujian/top.png", ""},
      {"data:image/png;base64,AAAA", ""},
      {"Ujian_files/b.png", ""},
      {"", ""},
  };
  for (const auto& [src, want] : cases) {
    // Lookup answers with a null pointer when no entry fits. The test turns that into an empty
    // string, so a row with an empty second value means "not found".
    const auto* found = images.Lookup(src);
    EXPECT_EQ(found ? found->storagePath : std::string(), want) << src;
  }
}

// A table that shows a picture no stored file stands for is left out, naming each picture by the
// text that shows it; one showing only stored pictures is kept.
TEST(HtmlPageImages, ATableShowingAPictureNotStoredIsLeftOut) {
  reader::html::PageImages images("");
  images.Add("Ujian_files/a.png", "m/A.png");
  // A third state between stored and unknown: the archive holds the picture, but no file was
  // stored for it. The reason given here is repeated in brackets after the picture's name in
  // LeftOut.
  images.AddNotStored("Ujian_files/b.heic", "a HEIC picture, which browsers do not show: save it as JPEG or PNG");
  // leftOut is written without its fixed ending, which the comparison below adds. The rows show
  // that a picture used twice in one cell is named once, that several places are joined by "; ",
  // that an unknown picture is quoted while a known but unstored one is not, and that an image
  // without a src does not count against the table.
  const struct {
    std::string question, optionB, leftOut;
  } cases[] = {
      {"<img src=\"Ujian_files/a.png\">", "<img src=\"Ujian_files/a.png\">", ""},
      {"<img src=\"Ujian_files/b.heic\"><img src=\"Ujian_files/b.heic\">", "y",
       "question text shows the picture Ujian_files/b.heic (a HEIC picture, which browsers do not show: save it as "
       "JPEG or PNG)"},
      {"q", "<img src=\"https://example.com/b.png\">",
       "option B shows the picture \"https://example.com/b.png\", which the archive does not hold"},
      {"<img src=\"c.png\">", "<img src=\"Ujian_files/b.heic\">",
       "question text shows the picture \"c.png\", which the archive does not hold; option B shows the picture "
       "Ujian_files/b.heic (a HEIC picture, which browsers do not show: save it as JPEG or PNG)"},
      {"<img alt=\"tanpa alamat\">", "y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question + " / " + c.optionB);
    auto souls = reader::html::ReadHtmlPage(
        page_table({{"TS", "PG"}, {"KD", ""}, {"KJ", "A"}, {"ABS", ""}, {"SOAL", c.question}, {"A", "x"},
                    {"B", c.optionB}}),
        images);
    ASSERT_EQ(souls.size(), 1u);
    EXPECT_EQ(souls[0].LeftOut, c.leftOut.empty() ? "" : c.leftOut + "; the table was not stored");
  }
}

TEST_F(Readers, HtmlArchiveEntries) {
  const std::string page = page_table({{"TS", "PG"}, {"KD", ""}, {"KJ", "A"}, {"ABS", ""},
                                       {"SOAL", "<img src=\"Soal_files/image001.png\">"}, {"A", "x"}});
  // The order of the entries is part of the test. The junk page under __MACOSX comes before the
  // real one and must not be taken for it, nor may the "~$" lock file. The picture under __MACOSX
  // is still stored, which is why two images are expected.
  make_zip(up("soal.zip"), {{"Soal/Soal_files/image001.png", png()},
                            {"__MACOSX/Soal/._Soal.htm", "junk"},
                            {"__MACOSX/Soal/Soal_files/image001.png", png()},
                            {"Soal/Soal.htm", page},
                            {"~$Soal.htm", "lock file"}});
  auto doc = reader::html::NewHtmlProcessingHelper()->GetSoul(Context(), up("soal.zip"), storage.path(), kMediaDir);
  ASSERT_EQ(doc.souls.size(), 1u);
  expect_images(doc, 2);
  // of two images keyed Soal_files/image001.png the later one counts
  EXPECT_NE(doc.souls[0].Qs.find("{{.BaseURL}}/wormhole/directory-media-"), std::string::npos) << doc.souls[0].Qs;

  // The lock file ends in .html and is passed over, so the archive counts as having no page. Its
  // picture must leave no trace.
  make_zip(up("nopage.zip"), {{"a/b.png", png()}, {"~$x.html", "lock"}});
  try {
    reader::html::NewHtmlProcessingHelper()->GetSoul(Context(), up("nopage.zip"), storage.path(), kMediaDir);
    FAIL() << "accepted";
  } catch (const domain::DomainError& e) {
    EXPECT_STREQ(e.what(), "file .html atau .htm tidak ditemukan pada file yang diupload");
  }
  // Two files remain from the first, good archive in this test. The count shows both that the
  // refused picture is gone and that the clean-up did not touch what an earlier reading stored.
  EXPECT_EQ(stored().size(), 2u) << "the refused archive's image was removed";
  write_file(up("damaged.zip"), "not a zip");
  EXPECT_THROW(reader::html::NewHtmlProcessingHelper()->GetSoul(Context(), up("damaged.zip"), storage.path(), kMediaDir),
               domain::Failure);
}

TEST_F(Readers, HtmlFromLibreOffice) {
  auto doc = reader::html::NewHtmlProcessingHelper()->GetSoul(
      Context(), std::string(CBT_SOURCE_DIR) + "/tests/fixtures/import/questions-html.zip", storage.path(), kMediaDir);
  ASSERT_EQ(doc.souls.size(), 5u);
  ASSERT_EQ(doc.images.size(), 1u);
  const auto& pg = doc.souls[0];
  EXPECT_EQ(pg.Ts, "PG");
  EXPECT_EQ(pg.Kd, "KD-1");
  EXPECT_EQ(pg.Kj, "B");
  // Only parts of the question are looked for, as the page reader copies the markup of the program
  // that saved the page, layout included. The Word fixture's question can be compared whole,
  // because that reader writes its own markup.
  EXPECT_NE(pg.Qs.find("<b>Indonesia</b>"), std::string::npos) << pg.Qs;
  EXPECT_NE(pg.Qs.find("&lt; x?"), std::string::npos) << pg.Qs;
  EXPECT_NE(pg.Qs.find("src=\"" + src(doc.images[0]) + "\""), std::string::npos) << pg.Qs;
  ASSERT_EQ(pg.Ops.size(), 3u);
  EXPECT_EQ(pg.Ops[1][0], "B");
  EXPECT_NE(pg.Ops[1][1].find("Jakarta"), std::string::npos);
  // rfind with position 0 tries the start of the string alone, so this asks whether the key begins
  // with the text.
  EXPECT_EQ(doc.souls[1].Kj.rfind("Jawaban &amp;", 0), 0u) << doc.souls[1].Kj;
  EXPECT_EQ(doc.souls[3].Ops.size(), 4u);
}

// ---- image zip ------------------------------------------------------------------------------------

TEST_F(Readers, ImageZip) {
  // A name is read as number, answer and count of options: "2_A_4.png" is question 2, answer A,
  // four options. A folder in front does not matter. Names with two or four parts, a .gif and
  // whatever lies under __MACOSX are passed over, which leaves seven pictures. Both pictures for
  // question 5 are stored although they make one question, hence seven images and six souls.
  make_zip(up("CITRA_x.zip"), {{"2_A_4.png", png()},
                               {"soal/10_b_5.jpg", png()},
                               {"1_C_3.svg", "<svg/>"},
                               {"3_A.png", png()},
                               {"3_A_4_x.png", png()},
                               {"3_A_4.gif", png()},
                               {"3_D_4.JPG", png()},
                               {"__MACOSX/3_A_4.png", png()},
                               {"4_D_x.png", png()},
                               {"5_A_2.png", png()},
                               {"5_B_30.jpeg", png()}});
  auto doc = reader::zip::NewZipProcessingHelper()->GetSoul(Context(), up("CITRA_x.zip"), storage.path(), kMediaDir);
  expect_images(doc, 7);
  ASSERT_EQ(doc.souls.size(), 6u);
  std::vector<std::string> answers;
  std::vector<std::size_t> counts;
  for (const auto& s : doc.souls) {
    EXPECT_EQ(s.Ts, "PGC");
    EXPECT_TRUE(s.Kd.empty());
    // The question is the address of the picture itself, without an img tag around it.
    EXPECT_TRUE(s.Qs.rfind("{{.BaseURL}}/wormhole/directory-media-", 0) == 0) << s.Qs;
    answers.push_back(s.Kj);
    counts.push_back(s.Ops.size());
  }
  // keys in byte order: 1, 10, 2, 3 (a camera's upper-case extension), 4, 5 (the later 5 wins)
  EXPECT_EQ(answers, (std::vector<std::string>{"C", "b", "A", "D", "D", "B"}));
  // The counts in key order: 3 for question 1, 5 for 10, 4 for 2 and 4 for 3. The "x" in 4_D_x.png
  // is no number and gives no options, and the 30 of 5_B_30.jpeg is held to 26, one for each
  // letter.
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 5, 4, 4, 0, 26}));
  EXPECT_TRUE(doc.souls[3].Qs.ends_with(".jpg")) << doc.souls[3].Qs;
  // Key and body of an option are the same letter, and the letters run from A, so the third option
  // is C.
  EXPECT_EQ(doc.souls[0].Ops[2], (std::vector<std::string>{"C", "C"}));
}

TEST_F(Readers, ImageZipBombIsRefusedAndLeavesNothing) {
  // 70u << 20 is 73,400,320 bytes of zeros, past what the reader accepts for an entry. The small
  // picture before it is a good one, so the last check also shows that nothing stored ahead of the
  // refusal stays.
  make_zip(up("CITRA_bomb.zip"), {{"1_A_4.png", png()}, {"2_A_4.png", std::string(70u << 20, '\0')}});
  EXPECT_THROW(reader::zip::NewZipProcessingHelper()->GetSoul(Context(), up("CITRA_bomb.zip"), storage.path(), kMediaDir),
               domain::Failure);
  EXPECT_TRUE(stored().empty());
}

// ---- what a reading may build ----------------------------------------------------------------------

// Each reader counts what a document would make it build before it builds it, and refuses the
// document past a bound by naming it; nothing of a refused document is stored.
TEST_F(Readers, DocumentsPastTheirBoundsAreRefused) {
  const std::vector<RawEntry> image = {{"word/media/image1.png", png()}};
  // Reserves the full length first, as the counts come from the bounds and the text may grow
  // large.
  auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto word = [&](const std::string& body) {
    write_docx(up("big.docx"), body, {}, image);
    return reader::word::NewWordProcessingHelper()->GetSoul(Context(), up("big.docx"), storage.path(), kMediaDir);
  };
  auto page = [&](const std::string& html) {
    make_zip(up("big.zip"), {{"Soal.htm", html}, {"Soal_files/a.png", png()}});
    return reader::html::NewHtmlProcessingHelper()->GetSoul(Context(), up("big.zip"), storage.path(), kMediaDir);
  };
  using B = domain::DocumentBounds;
  // read is a function, so that building the list reads nothing and each document is made and
  // refused inside the try below. refusal is a reference to the named error, not a copy of it.
  struct Case {
    std::string name;
    std::function<domain::SoulDocument()> read;
    const domain::DomainError& refusal;
  };
  // Each document goes one past its bound, the smallest that must be refused. The attributes case
  // has no attributes at all, just a text of "=" characters, so it shows that the count goes by
  // the characters of the part and not by parsed attributes; it is refused with the error for
  // elements. In a page, empty tables count towards the questions.
  const std::vector<Case> cases = {
      {"Word: a row of empty cells", [&] { return word("<w:tbl><w:tr>" + repeat("<w:tc><w:p/></w:tc>", B::kCells + 1) + "</w:tr></w:tbl>"); },
       domain::ErrDocumentTooManyCells},
      {"Word: empty tables", [&] { return word(repeat("<w:tbl/>", B::kTables + 1)); }, domain::ErrDocumentTooManyTables},
      {"Word: empty paragraphs", [&] { return word(repeat("<w:p/>", B::kElements + 1)); }, domain::ErrDocumentTooManyElements},
      {"Word: attributes", [&] { return word(p(t(std::string(B::kAttributes + 1, '=')))); }, domain::ErrDocumentTooManyElements},
      {"page: empty tables", [&] { return page(repeat("<table></table>", B::kQuestions + 1)); },
       domain::ErrDocumentTooManyQuestions},
      {"page: empty cells", [&] { return page("<table><tr>" + repeat("<td>", B::kCells + 1)); }, domain::ErrDocumentTooManyCells},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(c.refusal)) << e.name() << ": " << e.what();
      // The message has to begin with that of the named error; more detail may follow it.
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal.what(), 0), 0u) << e.what();
    }
    EXPECT_TRUE(stored().empty());
  }
}

// The images a reading planned are stored by the server only as entries of the upload, each under
// a fresh name of the bank's media folder: a plan that names anything else stores nothing.
TEST_F(Readers, APlanOfImagesIsCheckedBeforeAnythingIsStored) {
  // The entries are counted from 0: a.png is 0, b.png is 1 and the folder d/ is 2. A plan names
  // its entry by index and by name, and the two have to agree.
  make_zip(up("a.zip"), {{"a.png", png()}, {"b.png", png()}, {"d/", ""}});
  const reader::jobs::ImageStepTags tags{"[f]", "[c]", "[e]", "[y]"};
  const std::string name = kMediaDir + "/01J0000000000000000000ABCD.png";
  const reader::jobs::PlannedImage good{1, "b.png", name};
  struct Case {
    std::string what;
    reader::jobs::PlannedImage bad;
  };
  // Each row breaks one rule and keeps to the others, so that a refusal can be put down to that
  // rule. Index 7 lies past three entries, for example, and index 0 is a.png while the plan says
  // b.png. The last row is sound on its own and wrong only beside the good one, whose storage name
  // it repeats.
  const std::vector<Case> cases = {
      {"an index past the entries", {7, "b.png", kMediaDir + "/01J0000000000000000000ABCE.png"}},
      {"another entry's name", {0, "b.png", kMediaDir + "/01J0000000000000000000ABCE.png"}},
      {"a folder entry", {2, "d/", kMediaDir + "/01J0000000000000000000ABCE.png"}},
      {"outside the media folder", {0, "a.png", "directory-media-OTHER/01J0000000000000000000ABCE.png"}},
      {"a name of its own", {0, "a.png", kMediaDir + "/../../etc/cron.d/x.png"}},
      {"not an image name", {0, "a.png", kMediaDir + "/01J0000000000000000000ABCE.sh"}},
      {"the same name twice", {0, "a.png", name}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reader::jobs::StoredFiles images(storage.path());
    // The good image comes first in the plan, so a check made one image at a time, just before
    // storing it, would leave that file behind if it were not taken away again.
    EXPECT_THROW(reader::jobs::StorePlannedImages(Context(), up("a.zip"), storage.path(), kMediaDir, {good, c.bad}, tags, images),
                 domain::Failure);
    EXPECT_TRUE(images.Paths().empty());
    // Looked at while images is still alive, so an empty storage is the work of the call itself
    // and not of anything done when the object goes away.
    EXPECT_TRUE(stored().empty());
  }
  // The same good image alone is accepted and stored under exactly the planned name, which shows
  // that the refusals above were due to the second image.
  reader::jobs::StoredFiles images(storage.path());
  reader::jobs::StorePlannedImages(Context(), up("a.zip"), storage.path(), kMediaDir, {good}, tags, images);
  EXPECT_EQ(images.Paths(), std::vector<std::string>{name});
  EXPECT_EQ(read_file(storage / name), png());
}

}  // namespace
