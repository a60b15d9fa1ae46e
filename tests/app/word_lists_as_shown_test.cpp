// Word documents the test writes, imported into a bank through the real server and read beside
// LibreOffice Writer's reading of the same file: list labels as Word numbers them (a list's own
// level overriding a definition's, start overrides, the restart of deeper levels, w:lvlRestart),
// bullets as their fonts draw them, and a document of several w:body elements read whole.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/document_fixture.hpp"
#include "app/signed_in_server.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "reader/word/records/fonts.hpp"
#include "support/soffice.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::docx;
using cbt::testing::SignedInServer;

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// A level of a list definition: its format, level text and start, its lvlRestart ("" for none) and
// the font of its label ("" for none).
std::string lvl(int ilvl, const std::string& fmt, const std::string& text, const std::string& restart = "",
                const std::string& font = "") {
  return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"1\"/>" +
         (restart.empty() ? "" : "<w:lvlRestart w:val=\"" + restart + "\"/>") + "<w:numFmt w:val=\"" + fmt +
         "\"/><w:lvlText w:val=\"" + text + "\"/><w:pPr><w:ind w:left=\"" + std::to_string(720 * (ilvl + 1)) +
         "\" w:hanging=\"360\"/></w:pPr>" +
         (font.empty() ? "" : "<w:rPr><w:rFonts w:ascii=\"" + font + "\" w:hAnsi=\"" + font + "\" w:hint=\"default\"/></w:rPr>") +
         "</w:lvl>";
}
std::string abstract_num(int id, const std::string& levels) {
  return "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\"><w:multiLevelType w:val=\"multilevel\"/>" +
         levels + "</w:abstractNum>";
}
std::string num(int id, int abstractId, const std::string& overrides = "") {
  return "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"" + std::to_string(abstractId) +
         "\"/>" + overrides + "</w:num>";
}
std::string numbering(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:numbering " + kW + ">" + inner +
         "</w:numbering>";
}
// A whole package, as a word processor opens it: the content types, the package's and the
// document's relationships (the numbering part among them, when there is one).
void write_package(const std::string& path, const std::string& body, const std::string& numberingPart = "") {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string main = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  std::vector<cbt::testing::RawEntry> entries = {
      {"[Content_Types].xml",
       head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
              "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" ContentType=\"" + main +
           "document.main+xml\"/><Override PartName=\"/word/numbering.xml\" ContentType=\"" + main +
           "numbering+xml\"/></Types>"},
      {"_rels/.rels", head + rels + "<Relationship Id=\"rId1\" Type=\"" + type +
                          "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml", document(body)},
      {"word/_rels/document.xml.rels",
       head + rels +
           (numberingPart.empty() ? "" : "<Relationship Id=\"rId1\" Type=\"" + type + "numbering\" Target=\"numbering.xml\"/>") +
           "</Relationships>"}};
  if (!numberingPart.empty()) entries.push_back({"word/numbering.xml", numberingPart});
  cbt::testing::make_zip(path, entries);
}

// A list item of list `numId` at level `ilvl`.
std::string item(const std::string& text, int numId, int ilvl = 0) {
  return p(t(text), "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) + "\"/><w:numId w:val=\"" +
                        std::to_string(numId) + "\"/></w:numPr>");
}

// A stored text's list items: the paragraph's text to its label as a browser shows it (character
// references read, the label's trailing space dropped).
std::map<std::string, std::string> stored_labels(const std::string& html) {
  std::map<std::string, std::string> out;
  static const std::regex kItem("<div class='w-4'>(.*?)</div><div><p>(.*?)&nbsp;</p>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kItem); it != std::sregex_iterator(); ++it) {
    std::string label;
    const std::string raw = (*it)[1];
    for (std::size_t i = 0; i < raw.size();) {
      if (raw.compare(i, 3, "&#x") == 0) {
        const auto end = raw.find(';', i);
        cbt::reader::word::records::fonts::AppendCodePoint(label, static_cast<char32_t>(std::stoul(raw.substr(i + 3, end - i - 3), nullptr, 16)));
        i = end + 1;
      } else {
        label += raw[i++];
      }
    }
    while (!label.empty() && label.back() == ' ') label.pop_back();
    out[(*it)[2]] = label;
  }
  return out;
}

// LibreOffice's plain text of list items: each line "<indent><label> <text>"; the text of the
// paragraphs asked for to their labels.
std::map<std::string, std::string> shown_labels(const std::string& text, const std::vector<std::string>& paragraphs) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    for (const auto& para : paragraphs) {
      if (line.size() <= para.size() || line.compare(line.size() - para.size(), para.size(), para) != 0) continue;
      std::string label = line.substr(0, line.size() - para.size());
      const auto first = label.find_first_not_of(" \t");
      label = first == std::string::npos ? "" : label.substr(first);
      while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.pop_back();
      out[para] = label;
    }
  }
  return out;
}

class WordListsAsShown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    s = std::make_unique<SignedInServer>("cbt_wordlists");
    ASSERT_TRUE(s->ready()) << s->failure();
    matpel = s->make_subject("BIN");
  }
  std::string new_bank() { return s->make_bank_of(matpel); }
  // The document imported into a new bank: the stored question texts in document order.
  std::vector<std::string> import(const std::string& path) {
    const std::string bank = new_bank();
    auto r = s->upload("/api/v1/banksoals/" + bank + "/upload", "master", "soal.docx", cbt::testing::read_file(path));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (r) {
      EXPECT_EQ(cbt::testing::envelope_text(*r, "code"), "00") << r->body;
    }
    const std::string texts = s->sql("SELECT string_agg(pertanyaan, E'\\x1f' ORDER BY created_at) FROM soals WHERE "
                                     "banksoal_id = " + cbt::testing::sql_quote(bank));
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; !texts.empty() && (at = texts.find('\x1f', from)) != std::string::npos; from = at + 1)
      out.push_back(texts.substr(from, at - from));
    if (!texts.empty()) out.push_back(texts.substr(from));
    return out;
  }

  using Labels = std::vector<std::pair<std::string, std::string>>;  // paragraph text -> its label
  // The document of one question imported: each paragraph's stored label is the one given, and
  // LibreOffice shows the same of the paragraphs in `beside` (those in `alone` are held to their
  // labels without it).
  void expect_labels(const std::string& path, const Labels& beside, const Labels& alone) {
    const auto texts = import(path);
    ASSERT_EQ(texts.size(), 1u);
    const auto stored = stored_labels(texts[0]);
    std::vector<std::string> paragraphs;
    for (const auto& list : {beside, alone})
      for (const auto& [text, label] : list) {
        paragraphs.push_back(text);
        ASSERT_TRUE(stored.count(text)) << text << " has no label in " << texts[0];
        EXPECT_EQ(stored.at(text), label) << text;
      }
    if (!cbt::test::soffice::available()) GTEST_SKIP() << cbt::test::soffice::kMissing;
    const auto shown = shown_labels(cbt::test::soffice::texts_of({path}).at(path), paragraphs);
    for (const auto& [text, label] : beside) {
      ASSERT_TRUE(shown.count(text)) << text << " not in LibreOffice's text";
      EXPECT_EQ(shown.at(text), label) << text << " in LibreOffice";
    }
  }

  std::unique_ptr<SignedInServer> s;
  std::string matpel;
  cbt::testing::TempDir files;
};

// Word counts a list by its definition: a list that defines a level whole (lvlOverride/lvl) shows
// it in its own format and counts on (B, C after 1); a start override starts the list again; a list
// of another definition counts on its own; a deeper level starts again after each item of a
// shallower one. LibreOffice numbers each paragraph the same. w:lvlRestart is Word's (ECMA-376
// 17.9.10): a level of lvlRestart 0 never starts again, one of 1 only after the first level;
// LibreOffice 7.4 reads no lvlRestart, so those items are held to Word's rule alone.
TEST_F(WordListsAsShown, LabelsAsWordCountsThem) {
  const std::string upperOwn = "<w:lvlOverride w:ilvl=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt "
                               "w:val=\"upperLetter\"/><w:lvlText w:val=\"%1.\"/></w:lvl></w:lvlOverride>";
  const std::string startAgain = "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride>";
  const std::string parts = numbering(
      abstract_num(0, lvl(0, "decimal", "%1.") + lvl(1, "lowerLetter", "%2)")) +
      abstract_num(1, lvl(0, "upperLetter", "%1.")) +
      abstract_num(2, lvl(0, "decimal", "%1.") + lvl(1, "lowerLetter", "%2)", "0") + lvl(2, "lowerRoman", "%3.", "1")) +
      num(1, 0) + num(2, 0, upperOwn) + num(3, 1) + num(4, 0, startAgain) + num(5, 2));
  const Labels shared = {
      {"satu", "1."},  {"dua", "B."},   {"tiga", "C."},   {"empat", "A."}, {"lima", "B."},  {"enam", "4."},
      {"tujuh", "a)"}, {"delapan", "b)"}, {"sembilan", "5."}, {"sepuluh", "a)"}, {"sebelas", "1."}, {"duabelas", "2."},
      {"tigabelas", "3."}};
  const Labels restarts = {
      {"r-a", "1."}, {"r-b", "a)"}, {"r-c", "i."}, {"r-d", "b)"}, {"r-e", "ii."},
      {"r-f", "2."}, {"r-g", "c)"}, {"r-h", "i."}};
  const std::string cell =
      item("satu", 1) + item("dua", 2) + item("tiga", 2) + item("empat", 3) + item("lima", 3) + item("enam", 1) +
      item("tujuh", 1, 1) + item("delapan", 1, 1) + item("sembilan", 1) + item("sepuluh", 1, 1) +
      item("sebelas", 4) + item("duabelas", 4) + item("tigabelas", 1) +
      item("r-a", 5) + item("r-b", 5, 1) + item("r-c", 5, 2) + item("r-d", 5, 1) + item("r-e", 5, 2) +
      item("r-f", 5) + item("r-g", 5, 1) + item("r-h", 5, 2);
  const std::string path = files.path() + "/lists.docx";
  write_package(path, question("PG", "A", cell, {{"A", "ya"}, {"B", "tidak"}}), parts);
  expect_labels(path, shared, restarts);
}

// A bullet is the character its font draws, as a symbol typed in that font is: Word's own bullet
// list shows •, ◦ (Courier New's "o"), ▪ and • on its first four levels, as LibreOffice shows them;
// other Wingdings bullets through the font's table, a bullet of a plain font as written, a symbol
// code without its font as Symbol's.
TEST_F(WordListsAsShown, BulletsAsTheirFontsDrawThem) {
  const std::string parts = numbering(
      abstract_num(0, lvl(0, "bullet", "\xEF\x82\xB7", "", "Symbol") + lvl(1, "bullet", "o", "", "Courier New") +
                          lvl(2, "bullet", "\xEF\x82\xA7", "", "Wingdings") + lvl(3, "bullet", "\xEF\x82\xB7", "", "Symbol")) +
      abstract_num(1, lvl(0, "bullet", "\xEF\x83\x98", "", "Wingdings")) +
      abstract_num(2, lvl(0, "bullet", "\xEF\x83\xBC", "", "Wingdings")) +
      abstract_num(3, lvl(0, "bullet", "\xE2\x80\x93", "", "Calibri")) +
      abstract_num(4, lvl(0, "bullet", "\xEF\x82\xB7")) +
      num(1, 0) + num(2, 1) + num(3, 2) + num(4, 3) + num(5, 4));
  const Labels word = {
      {"tingkat satu", "\xE2\x80\xA2"}, {"tingkat dua", "\xE2\x97\xA6"}, {"tingkat tiga", "\xE2\x96\xAA"},
      {"tingkat empat", "\xE2\x80\xA2"}};
  const Labels others = {
      {"panah", "\xE2\xAE\x9A"}, {"centang", "\xE2\x9C\x93"}, {"pisah", "\xE2\x80\x93"}, {"tanpa huruf", "\xE2\x80\xA2"}};
  const std::string cell = item("tingkat satu", 1) + item("tingkat dua", 1, 1) + item("tingkat tiga", 1, 2) +
                           item("tingkat empat", 1, 3) + p(t("teks")) + item("panah", 2) + item("centang", 3) +
                           item("pisah", 4) + item("tanpa huruf", 5);
  const std::string path = files.path() + "/bullets.docx";
  write_package(path, question("PG", "A", cell, {{"A", "ya"}}), parts);
  // LibreOffice's text writes the bullets of a list by their level alone, so only Word's own list
  // is read beside it
  expect_labels(path, word, others);
}

// A document of several w:body elements (Apache POI's MultipleBodyBug.docx has three) is read
// whole, as LibreOffice reads it: the questions of every body are stored, in order.
TEST_F(WordListsAsShown, EveryBodyIsRead) {
  const std::string body = question("PG", "A", p(t("soal tubuh satu")), {{"A", "ya"}}) + "</w:body><w:body>" +
                           question("PG", "A", p(t("soal tubuh dua")), {{"A", "ya"}}) + "</w:body><w:body>" +
                           question("PG", "A", p(t("soal tubuh tiga")), {{"A", "ya"}});
  const std::string path = files.path() + "/bodies.docx";
  write_package(path, body);
  const std::vector<std::string> want = {"<p>soal tubuh satu&nbsp;</p>", "<p>soal tubuh dua&nbsp;</p>",
                                         "<p>soal tubuh tiga&nbsp;</p>"};
  EXPECT_EQ(import(path), want);
  if (!cbt::test::soffice::available()) GTEST_SKIP() << cbt::test::soffice::kMissing;
  const std::string shown = cbt::test::soffice::texts_of({path}).at(path);
  std::size_t at = 0;
  for (const auto* text : {"soal tubuh satu", "soal tubuh dua", "soal tubuh tiga"}) {
    at = shown.find(text, at);
    EXPECT_NE(at, std::string::npos) << text << " not in LibreOffice's text, in order:\n" << shown;
  }
}

}  // namespace
