// The import and archive routes of the bank registrar over the real service and guards: the
// reader chosen by the client's file name, question documents as the programs schools use write
// them (Word documents of every writer, HTML pages), the refusal of a document of which nothing
// could be read and the report of skipped tables, the Google import's document id, and backup
// then restore through HTTP.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "app/document_fixture.hpp"
#include "app/mathml_reading.hpp"
#include "app/metafile_writers.hpp"
#include "app/soal_test_fixture.hpp"
#include "app/word_writers.hpp"
#include "support/soffice.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;
using cbt::testing::docx::png;

// Runs a real server for each test, with a teacher, a subject and an empty bank. Tests upload
// through HTTP and then look at the database and the storage folder, so they see what a later
// reader of the bank would see.
class BanksoalImportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp may end here before the server exists, which is why TearDown checks the pointer.
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    teacher = s->admin("EVAL");
    matpel = s->matpel("Seni");
    bank = new_bank();
  }
  // Creates a bank through the route and finds its id by the code, which is unique to this call.
  // Tests that upload several documents take a new bank for each, or skip the questions stored
  // earlier.
  std::string new_bank() {
    const std::string code = dbtest::uniq("RIMP");
    auto r = s->as(teacher, "POST", "/api/v1/banksoals",
                   R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                       R"(","sequence_type":0,"persen":{"pilihan_ganda_citra":100}})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(code));
  }
  std::string upload_to(const std::string& bankId) { return "/api/v1/banksoals/" + bankId + "/upload"; }
  // The type codes in order of creation, joined by commas, as "1,2"; coalesce turns the null of a
  // bank without questions into an empty text.
  std::string types_of(const std::string& bankId) {
    return s->sql("SELECT coalesce(string_agg(tipe_soal::text, ',' ORDER BY created_at), '') FROM soals "
                  "WHERE banksoal_id = " + sql_text(bankId));
  }
  // The file rows lie two levels below the bank: the bank's id is the parent of one folder row,
  // and that row is the parent of the files. The count is returned as text.
  std::string media_count(const std::string& bankId) {
    return s->sql("SELECT count(*) FROM medias WHERE parent_id = (SELECT id FROM medias WHERE parent_id = " +
                  sql_text(bankId) + ")");
  }
  // The files under the bank's media folder.
  std::vector<std::string> stored_files(const std::string& bankId) {
    const std::string folder = s->sql("SELECT name FROM medias WHERE parent_id = " + sql_text(bankId));
    // A folder row does not prove a folder on disk, so a missing one counts as holding no files.
    if (!std::filesystem::exists(s->storage / folder)) return {};
    return cbt::testing::list_files(s->storage / folder);
  }
  void TearDown() override {
    // Removes the file rows while the banks and folder rows that lead to them still exist. It runs
    // before the fixture's members are destroyed, so the server can still be used.
    if (s) s->sql("DELETE FROM medias WHERE parent_id IN (SELECT id FROM medias WHERE parent_id IN "
                  "(SELECT id FROM banksoals WHERE author = " + sql_text(teacher.id) + "))");
  }
  // Sends one file as multipart form data with the teacher's token. The content type is
  // "application/zip" for whatever is sent, so the file name is what tells a Word document, a page
  // and an image zip apart. The result is empty when the server gave no answer.
  std::optional<cbt::testing::HttpResponse> send(const std::string& target, const std::string& filename,
                                                 const std::string& content, const std::string& field = "master") {
    // The boundary must not occur in the content, or the part would end early.
    const std::string boundary = "b0undary";
    return s->call("POST", target,
                   {{"Authorization", "Bearer " + teacher.token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   cbt::testing::multipart_body(boundary, {{field, filename, content, "application/zip"}}));
  }
  // Each call overwrites the same file and returns its bytes, so earlier results stay valid.
  std::string zip_of(const std::vector<cbt::testing::RawEntry>& entries) {
    const std::string path = files / "z.zip";
    cbt::testing::make_zip(path, entries);
    return cbt::testing::read_file(path);
  }

  std::unique_ptr<SoalServer> s;
  SoalServer::Admin teacher;
  std::string matpel, bank;
  cbt::testing::TempDir files;
};

TEST_F(BanksoalImportRoutes, UploadChoosesTheReaderByTheClientsFileName) {
  // The names give number, answer and options, as in "1_A_4.png". The zip holds question 2 before
  // question 1.
  const std::string images = zip_of({{"2_B_3.png", png()}, {"1_A_4.png", png()}});
  auto r = send("/api/v1/banksoals/" + bank + "/upload", "CITRA_gambar.zip", images);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  // Both images became questions of type 15.
  EXPECT_EQ(s->sql("SELECT string_agg(tipe_soal::text, ',' ORDER BY created_at) FROM soals WHERE banksoal_id = " +
                   sql_text(bank)),
            "15,15");

  // The bytes are the same as before and just the name differs, so this refusal comes from the
  // extension.
  r = send("/api/v1/banksoals/" + bank + "/upload", "gambar.pdf", images);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(message_of(*r), "file not supported, please refer to qorv cbt template");

  // A file under another field name than "master" is a bad request (400), while an unsupported
  // file is a failed import (500).
  r = send("/api/v1/banksoals/" + bank + "/upload", "CITRA_gambar.zip", images, "other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// Active content in an imported page is not stored, in a question's text or in an option; the
// markup around it is stored as the page holds it.
TEST_F(BanksoalImportRoutes, ActiveContentOfAnImportedPageIsNotStored) {
  // Each hostile text becomes a table of its own and is used twice in it, as the question and as
  // option A, because the two are stored in different tables.
  std::string page = "<html><body>";
  for (const auto& h : HostileTexts()) {
    page += "<table>";
    const std::pair<std::string, std::string> rows[] = {
        {"TS", "PG"}, {"KD", ""}, {"KJ", "A"}, {"ABS", ""}, {"SOAL", h.sent()}, {"A", h.sent()}, {"B", "lain"}};
    for (const auto& [key, cell] : rows) page += "<tr><td>" + key + "</td><td>" + cell + "</td></tr>";
    page += "</table>";
  }
  auto r = send("/api/v1/banksoals/" + bank + "/upload", "soal.zip", zip_of({{"Soal.htm", page + "</body></html>"}}));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");

  // The query gives its rows as lines without a final line break, so one is added to the result
  // below to match this text.
  std::string want;
  for (const auto& h : HostileTexts()) want += h.stored() + "\n";
  EXPECT_EQ(s->sql("SELECT pertanyaan FROM soals WHERE banksoal_id = " + sql_text(bank) + " ORDER BY created_at") + "\n",
            want);
  EXPECT_EQ(s->sql("SELECT j.text_jawaban FROM jawaban_soals j JOIN soals q ON q.id = j.soal_id WHERE q.banksoal_id = " +
                   sql_text(bank) + " AND j.label_mark = 'A' ORDER BY q.created_at") + "\n",
            want);
}

// Word documents as each writer makes them, uploaded through the route: the questions stored (type
// and text, "<img/>" for a stored picture, "<math/>" for an equation) and their options, in
// document order, and each stored equation as a browser's tree builder reads the stored text. The
// writers run at test time; the last document holds, written by hand, what only Word writes:
// symbols, a VML picture, a text box with its fallback, rows and a cell in content controls and a
// deleted row, an equation of each shape, two lists over one list definition and a cover page in
// a content control.
TEST_F(BanksoalImportRoutes, WordDocumentsOfEveryWriter) {
  using namespace cbt::testing::docx;
  namespace writers = cbt::testing::writers;
  const std::string word = files / "word.docx";
  // The start and end of a content control that is marked as still showing its placeholder. The
  // marked content must be imported all the same, since the answer key below is wrapped in one.
  const std::string sdt = "<w:sdt><w:sdtPr><w:showingPlcHdr/></w:sdtPr><w:sdtContent>", sdtEnd = "</w:sdtContent></w:sdt>";
  // A list paragraph at the top level of the list numId; the number itself is not in the text and
  // has to be worked out by the import.
  auto listItem = [](const std::string& text, const std::string& numId) {
    return p(t(text), "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + numId + "\"/></w:numPr>");
  };
  // The size in points becomes pixels at 96 per inch: 40 pt is 53 and 20 pt is 27, the width and
  // height expected in the stored text.
  const std::string vmlPicture =
      "<w:r><w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" style=\"width:40pt;height:20pt\">"
      "<v:imagedata r:id=\"rId2\" o:title=\"\"/></v:shape></w:pict></w:r>";
  // Four paragraphs with one equation each. The stored question must show four placeholders in
  // this order, and the last one, being an equation paragraph, must be a block.
  const std::string equations =
      // the quadratic formula: a fraction, a root, scripts
      p(math(mr("x=") + frac(mr("\xE2\x88\x92" "b\xC2\xB1") +
                                 m("rad", m("radPr", mv("degHide", "1")) + "<m:deg/>" +
                                              m("e", m("sSup", m("e", mr("b")) + m("sup", mr("2"))) + mr("\xE2\x88\x92" "4ac"))),
                             mr("2a")))) +
      // an accent, a bar, scripts on both sides, a matrix and a binomial coefficient in their brackets
      p(math(m("acc", m("accPr", mv("chr", "\xCC\x85")) + m("e", mr("x"))) + mr("+") +
             m("bar", m("barPr", mv("pos", "top")) + m("e", mr("AB"))) + mr("+") +
             m("sSubSup", m("e", mr("y")) + m("sub", mr("i")) + m("sup", mr("2"))) + mr("+") +
             m("sSub", m("e", mr("z")) + m("sub", mr("0"))))) +
      p(math(m("d", m("e", m("m", m("mr", m("e", mr("1")) + m("e", mr("2"))) + m("mr", m("e", mr("3")) + m("e", mr("4")))))) +
             mr("+") + m("d", m("e", frac(mr("n"), mr("k"), mv("type", "noBar")))))) +
      // a sum, a limit, a brace under a group, a boxed part
      p("<m:oMathPara " + kMath + "><m:oMath>" +
        m("nary", m("naryPr", mv("chr", "\xE2\x88\x91") + mv("limLoc", "undOvr")) + m("sub", mr("i=1")) + m("sup", mr("n")) +
                      m("e", mr("i"))) +
        mr("=") +
        m("func", m("fName", m("limLow", m("e", mrp("lim")) + m("lim", mr("x\xE2\x86\x92" "0")))) + m("e", mr("f"))) +
        mr("+") + m("groupChr", m("e", mr("a+b"))) + mr("+") + m("borderBox", m("e", mr("c"))) + "</m:oMath></m:oMathPara>");
  // equations of Equation 3.0 and MathType: OLE objects shown by a WMF and an EMF picture
  auto ole = [](const std::string& id, const std::string& progId) {
    // The shape shows the picture with the relation id given. The embedded object gets an id such
    // as "rId9rId3", for which the document below passes no relation, so the picture is what the
    // import has to work with.
    return "<w:r><w:object w:dxaOrig=\"800\" w:dyaOrig=\"400\"><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" "
           "type=\"#_x0000_t75\" style=\"width:40pt;height:20pt\" o:ole=\"\"><v:imagedata r:id=\"" + id +
           "\" o:title=\"\"/></v:shape><o:OLEObject Type=\"Embed\" ProgID=\"" + progId + "\" r:id=\"rId9" + id +
           "\"/></w:object></w:r>";
  };
  // The question must keep both pictures at their places between the words, each at 53 x 27
  // pixels.
  const std::string oleEquations =
      p(t("Akar-akar persamaan ") + ole("rId3", "Equation.3") + t(" adalah ") + ole("rId4", "Equation.DSMT4"));
  // a 4 x 2 picture cropped to its right half
  const std::string croppable = *util::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAE0lEQVR4nGP4z8AARGDiPwMyBwBnsgf5Q2OaZwAAAABJRU5ErkJggg==");
  // The crop is given in thousandths of a percent: l = 50000 cuts half of the width from the left,
  // so 4 x 2 pixels become 2 x 2. The extent of 1 x 1 is too small to give a size, and the stored
  // image is expected without width and height.
  const std::string croppedPicture = p(
      "<w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill><a:blip r:embed=\"rId5\"/>"
      "<a:srcRect l=\"50000\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>");
  // The box is present twice, as a drawing and as the fallback for older programs. Just "Isi kotak
  // teks" may be stored; if "cadangan" appeared too, both branches would have been read.
  const std::string textBox =
      p(t("Bacalah teks berikut.") + "<w:r>" + alternate("wps", shape_box(p(t("Isi kotak teks"))), vml_box(p(t("cadangan")))) +
        "</w:r>");
  // The cover table has no type row, so it must be neither stored nor reported. The key row, one
  // option cell and the rows C and D stand in content controls and must be found; the row X is
  // marked deleted and must not become an option. The lists 1 and 2 share one definition, so
  // "tiga" continues with 3.
  write_docx(
      word,
      // a cover page as Word's gallery inserts it: a table in a content control
      sdt + tbl({kv("UJIAN AKHIR SEMESTER", ""), kv("Kelas", "XII")}) + sdtEnd +
          tbl({kv("TS", "PG"), kv("KD", ""), sdt + kv("KJ", "B") + sdtEnd,
               kv("ABS", ""),
               tr({p(t("SOAL")),
                   "<w:sdt><w:sdtPr><w:showingPlcHdr/></w:sdtPr><w:sdtContent>" +
                       p(t("Rumus ") + "<m:oMath " + kMath + ">" + m("sSup", m("e", mr("x")) + m("sup", mr("2"))) + mr("+") +
                         m("sSub", m("e", mr("y")) + m("sub", mr("0"))) + "</m:oMath>" + t(" di ") +
                         "<w:smartTag w:element=\"City\">" + t("Jakarta") + "</w:smartTag>" +
                         "<w:fldSimple w:instr=\" SEQ Soal \">" + t(" 1") + "</w:fldSimple>") +
                       "</w:sdtContent></w:sdt><w:proofErr w:type=\"gramStart\"/>" +
                       p("<w:r><w:drawing><wp:anchor><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData><pic:pic>"
                         "<pic:blipFill><a:blip r:embed=\"rId1\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
                         "</wp:anchor></w:drawing></w:r>") +
                       p(t("2 ") + sym("Symbol", "F0B4") + t(" 3 ") + sym("Symbol", "F0A3") + t(" 7") + vmlPicture) +
                       textBox + equations + listItem("satu", "1") + listItem("dua", "1") + listItem("tiga", "2") +
                       listItem("empat", "2") + oleEquations + croppedPicture}),
               "<w:tr>" + tc(p(t("A"))) + sdt + tc(p(t("satu"))) + sdtEnd + "</w:tr>", kv("B", "dua"),
               "<w:tr><w:trPr><w:del w:id=\"9\" w:author=\"guru\"/></w:trPr>" + tc(p(t("X"))) + tc(p(t("terhapus"))) + "</w:tr>",
               sdt + kv("C", "tiga") + kv("D", "empat") + sdtEnd}),
      {{"rId1", "media/FOTO.PNG"}, {"rId2", "media/image2.png"}, {"rId3", "media/image3.wmf"},
       {"rId4", "media/image4.emf"}, {"rId5", "media/image5.png"}},
      {{"word/media/FOTO.PNG", png()}, {"word/media/image2.png", png()},
       {"word/media/image3.wmf", cbt::testing::metafile::wmf()}, {"word/media/image4.emf", cbt::testing::metafile::emf()},
       {"word/media/image5.png", croppable},
       {"word/numbering.xml",
        "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:abstractNum "
        "w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText "
        "w:val=\"%1.\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num "
        "w:numId=\"2\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>"}});

  // The teacher's copy as Word keeps it: a key hidden after the question and a hidden key cell,
  // option letters Word numbers itself, text typed in Symbol and a Wingdings 2 check mark, a word
  // with its reading, a footnote, a cell deleted with Track Changes, a hidden phantom and an
  // equation as the key; a question whose key names no option, and a symbol without a character.
  const std::string teacher = files / "teacher.docx";
  {
    // With this font the typed letter "p" stands for the Greek pi, so "2p" followed by a plain "r"
    // must be stored as 2πr.
    const std::string symbol = "<w:rFonts w:ascii=\"Symbol\" w:hAnsi=\"Symbol\"/>";
    // Marks a run as hidden. The hidden remark in the question text must not reach the students,
    // while the hidden key cell must still be read as the key.
    const std::string hidden = "<w:vanish/>";
    // An option row whose letter cell is an empty numbered paragraph, so the letter comes from the
    // numbering part alone. The second argument goes between the two cells; the row "Jakarta" puts
    // a deleted cell there, which must not be taken for the option's text.
    auto lettered = [](const std::string& body, const std::string& deleted = "") {
      return "<w:tr>" + tc(p("", "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"5\"/></w:numPr>")) + deleted +
             tc(p(t(body))) + "</w:tr>";
    };
    // The file gives the reading before the base text; the stored ruby element has them the other
    // way round.
    const std::string ruby =
        "<w:r><w:ruby><w:rubyPr><w:hps w:val=\"10\"/><w:lid w:val=\"ja-JP\"/></w:rubyPr><w:rt><w:r><w:t>"
        "\xE3\x81\x8C\xE3\x81\x8F\xE3\x81\x9B\xE3\x81\x84</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>"
        "\xE5\xAD\xA6\xE7\x94\x9F</w:t></w:r></w:rubyBase></w:ruby></w:r>";
    // The reference must become a raised 1, and the text of the note must follow at the end of the
    // question with the same mark.
    const std::string footnote =
        "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr><w:footnoteReference w:id=\"1\"/></w:r>";
    const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
    // In this test the name teacher means the path of this document and hides the fixture's
    // account; send is a member function and still uses the account. Of the four tables three are
    // stored: the second has the key "E" but just the options A and B, so it is reported and left
    // out.
    write_docx(
        teacher,
        tbl({kv("TS", "PG"), kv("KD", ""), tr({p(t("KJ")), p(t("C", hidden))}), kv("ABS", ""),
             tr({p(t("SOAL")), p(t("Ibu kota Jawa Tengah") + footnote + t(" adalah ...") +
                                 t(" (Kunci: C - Semarang)", hidden)) +
                                   p(t("Beri tanda ") + sym("Wingdings 2", "F050") + t(" pada ") + ruby + t(" dan 2") +
                                     t("p", symbol) + t("r"))}),
             lettered("Surabaya"), lettered("Bandung"), lettered("Semarang"),
             lettered("Jakarta", "<w:tc><w:tcPr><w:cellDel w:id=\"4\" w:author=\"guru\"/></w:tcPr>" + p(t("Bogor")) +
                                     "</w:tc>")}) +
            question("PG", "E", p(t("Pilih satu")), {{"A", "x"}, {"B", "y"}}) +
            question("ESY", "", p(t("Gambar ") + sym("Wingdings 2", "F0FF"))) +
            tbl({kv("TS", "SKT"), kv("KD", ""),
                 tr({p(t("KJ")), p(math(m("rad", m("deg", mr("n+1")) + m("e", mr("x")))))}), kv("ABS", ""),
                 tr({p(t("SOAL")), p(math(mr("x=5") + m("phant", m("phantPr", mv("show", "0")) + m("e", mr("0")))))})}),
        {},
        {{"word/numbering.xml",
          "<w:numbering " + w + "><w:abstractNum w:abstractNumId=\"4\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
          "<w:numFmt w:val=\"upperLetter\"/><w:lvlText w:val=\"%1\"/></w:lvl></w:abstractNum><w:num w:numId=\"5\">"
          "<w:abstractNumId w:val=\"4\"/></w:num></w:numbering>"},
         {"word/footnotes.xml",
          "<w:footnotes " + w + "><w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
          "</w:footnote><w:footnote w:id=\"1\"><w:p><w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr>"
          "<w:footnoteRef/></w:r>" + t(" Provinsi di Pulau Jawa") + "</w:p></w:footnote></w:footnotes>"}});
  }

  // One document with what its import must store. The lists are compared whole, so a surplus
  // question or option fails as a missing one does.
  struct Case {
    std::string name;
    // Holds the path of the document, or an empty path and the reason why its writer could not
    // run.
    writers::Written doc;
    std::vector<std::string> questions;  // "type text"
    std::vector<std::string> options;    // "label correct text"
    std::vector<std::string> maths = {};  // the equations of the questions, as the tree builder reads them
    // The default is the JSON text of an empty string, which the route answers when there is
    // nothing to report.
    std::string data = R"("")";           // the upload answer's list of tables not stored as they stand
  };
  const std::string ul = "<ul class='space-y-1'>";
  // One list entry as the import stores it: the marker is written out as text in a box of its own,
  // so the expected values show the numbering the import worked out.
  auto li = [](const std::string& marker, const std::string& text) {
    return "<li class='flex items-center'><div class='w-4'>" + marker + "</div><div><p>" + text +
           "&nbsp;</p></div></li>";
  };
  const std::string minus = "\xE2\x88\x92", sum = "\xE2\x88\x91", arrow = "\xE2\x86\x92", brace = "\xE2\x8F\x9F";
  // The writers run while this list is built. The options of the python-docx and LibreOffice cases
  // also show that lists and line breaks inside cells survive; "- true" in the last case is a
  // short answer, which has no letter.
  std::vector<Case> cases = {
      {"pandoc", writers::pandoc_docx(files.path()),
       {"1 <p>Rumus energi <math/> dan <math/> berlaku. Lihat <span style='color: #4F81BD'>tautan</span>.&nbsp;</p>" + ul +
        li("1. ", "satu") +
        li("2. ", "dua") + "</ul>"},
       {"A true <p>benar&nbsp;</p>", "B false <p>salah&nbsp;</p>"},
       {"math[alttext=E=mc^2](mi'E' mo'=' mi'm' msup(mi'c' mn'2'))", "math[alttext=H_2 O](msub(mi'H' mn'2') mi'O')"}},
      {"python-docx", writers::python_docx(files.path()),
       {"1 <p>Baris satu<br>baris dua air.<br>Tulis <b>jawaban</b>&nbsp;</p>" + ul + li("1. ", "pernyataan satu") +
        li("2. ", "pernyataan dua") + li("3. ", "pernyataan tiga") + "</ul><p><img width='27' height='27'/>&nbsp;</p>"},
       {"A false <p>satu dan dua&nbsp;</p>", "B true <p>satu dan tiga&nbsp;</p>"}},
      {"LibreOffice", writers::libreoffice_docx(files.path()),
       {"1 <p>Baris satu<br>baris dua air. Buka <span style='color: #000080'>tautan ini</span>.&nbsp;</p>"
        "<p><img width='76' height='38'/>Gambar&nbsp;</p>" + ul +
        li("1. ", "satu") + li("2. ", "dua") + li("a) ", "dua-a") + li("b) ", "dua-b") + li("3. ", "tiga") + "</ul>"},
       {"A true " + ul + li("I. ", "pertama") + li("II. ", "kedua") + "</ul>", "B false <p>salah&nbsp;</p>"}},
      {"Word", {word, ""},
       {"1 <p>Rumus <math/> di Jakarta 1&nbsp;</p><p><img/>&nbsp;</p><p>2 \xC3\x97 3 \xE2\x89\xA4 7<img width='53' height='27'/>&nbsp;</p>"
        "<p>Bacalah teks berikut.&nbsp;</p><p>Isi kotak teks&nbsp;</p>"
        "<p><math/>&nbsp;</p><p><math/>&nbsp;</p><p><math/>&nbsp;</p><p><math/>&nbsp;</p>" +
        ul + li("1. ", "satu") + li("2. ", "dua") + li("3. ", "tiga") + li("4. ", "empat") + "</ul>" +
        "<p>Akar-akar persamaan <img width='53' height='27'/> adalah <img width='53' height='27'/>&nbsp;</p>"
        "<p><img/>&nbsp;</p>"},
       {"A false <p>satu&nbsp;</p>", "B true <p>dua&nbsp;</p>", "C false <p>tiga&nbsp;</p>",
        "D false <p>empat&nbsp;</p>"},
       {"math[alttext=x^2+y_0](msup(mi'x' mn'2') mo'+' msub(mi'y' mn'0'))",
        "math[alttext=x=(" + minus + "b\xC2\xB1\xE2\x88\x9A(b^2" + minus + "4ac))/(2a)](mi'x' mo'=' mfrac(mrow(mo'" + minus +
            "' mi'b' mo'\xC2\xB1' msqrt(msup(mi'b' mn'2') mo'" + minus + "' mn'4' mi'a' mi'c')) mrow(mn'2' mi'a')))",
        "math[alttext=x\xCC\x85+(AB)\xCC\x85+y_i^2+z_0](mover[accent=true](mi'x' mo'\xC2\xAF') mo'+' "
        "mover[accent=true](mrow(mi'A' mi'B') mo'\xC2\xAF') mo'+' msubsup(mi'y' mi'i' mn'2') mo'+' msub(mi'z' mn'0'))",
        "math[alttext=(1 2; 3 4)+(n\xC2\xA6k)](mrow(mo'(' mtable(mtr(mtd(mn'1') mtd(mn'2')) mtr(mtd(mn'3') mtd(mn'4'))) "
        "mo')') mo'+' mrow(mo'(' mfrac[linethickness=0](mi'n' mi'k') mo')'))",
        "math[display=block alttext=" + sum + "_(i=1)^n i=lim_(x" + arrow + "0) f+" + brace + "(a+b)+c](mrow(munderover(mo'" +
            sum + "' mrow(mi'i' mo'=' mn'1') mi'n') mi'i') mo'=' mrow(munder(mi'lim' mrow(mi'x' mo'" + arrow +
            "' mn'0')) mo'\xE2\x81\xA1' mi'f') mo'+' munder(mrow(mi'a' mo'+' mi'b') mo'" + brace + "') mo'+' mi'c')"}},
      {"Word, the teacher's copy", {teacher, ""},
       {"1 <p>Ibu kota Jawa Tengah<sup>1</sup> adalah ...&nbsp;</p><p>Beri tanda \xF0\x9F\x97\xB8 pada <ruby>"
        "\xE5\xAD\xA6\xE7\x94\x9F<rt>\xE3\x81\x8C\xE3\x81\x8F\xE3\x81\x9B\xE3\x81\x84</rt></ruby> dan "
        "2\xCF\x80r&nbsp;</p><p><sup>1</sup> Provinsi di Pulau Jawa&nbsp;</p>",
        "2 <p>Gambar \xEF\x83\xBF&nbsp;</p>", "6 <p><math/>&nbsp;</p>"},
       {"A false <p>Surabaya&nbsp;</p>", "B false <p>Bandung&nbsp;</p>", "C true <p>Semarang&nbsp;</p>",
        "D false <p>Jakarta&nbsp;</p>", "- true [\"x^(1/(n+1))\"]"},
       {"math[alttext=x=5](mi'x' mo'=' mn'5' mphantom(mn'0'))"},
       R"([{"table":2,"type":"PG","reason":"key: \"E\" matches no option's key (the options are A, B); the table was not stored"},)"
       R"({"table":3,"type":"ESY","reason":"question text: the symbol U+F0FF of the font \"Wingdings 2\" has no Unicode )"
       R"(character; stored at its private-use code point, which browsers do not draw"}])"},
  };
  // The first group is the path below the storage folder, which is also the name of the media row.
  // The second holds width and height together, or nothing when the picture has no size.
  const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*)' alt='gambar'((?: width='\\d+' height='\\d+')?)/>");
  std::string missing;
  // The documents go into one bank one after another, so this counts the questions stored so far
  // and serves as the offset for the next document's queries.
  std::size_t before = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A writer that is not installed leaves out its own case; the others are still checked, and
    // the test is marked as skipped at the end.
    if (c.doc.path.empty()) {
      missing += c.doc.missing + "\n";
      continue;
    }
    auto r = send("/api/v1/banksoals/" + bank + "/upload", "soal.docx", cbt::testing::read_file(c.doc.path));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    EXPECT_EQ(boost::json::serialize(data_of(*r)), c.data);
    const std::string offset = " OFFSET " + std::to_string(before);
    // The type and the text are joined into one line per question, so the stored texts must not
    // contain a line break.
    std::string stored = s->sql("SELECT tipe_soal || ' ' || pertanyaan FROM soals WHERE banksoal_id = " +
                                sql_text(bank) + " ORDER BY created_at" + offset);
    // The path in the text and the name of the media row must be the same, and each picture must
    // have exactly one row.
    for (std::sregex_iterator m(stored.begin(), stored.end(), img), end; m != end; ++m)
      EXPECT_EQ(s->sql("SELECT count(*) FROM medias WHERE name = " + sql_text((*m)[1].str())), "1") << (*m)[1];
    EXPECT_EQ(cbt::testing::mathml::math_trees(stored), c.maths) << stored;
    for (std::sregex_iterator m(stored.begin(), stored.end(), img), end; m != end; ++m) {
      // a drawn equation is stored as SVG; the cropped picture as the half Word shows
      const std::string file = cbt::testing::read_file(s->storage / (*m)[1].str());
      // IHDR is the header chunk that a PNG must have. A file without it has to be an SVG in name
      // and in content.
      if (file.find("IHDR") == std::string::npos)
        EXPECT_TRUE((*m)[1].str().ends_with(".svg") && file.find("<svg") != std::string::npos) << (*m)[1];
      // Drawings and the unchanged test picture are done at this point; what remains is the
      // cropped picture.
      if (file.find("IHDR") == std::string::npos || file == png()) continue;
      reader::pictures::InitImages();
      VipsImage* picture = nullptr;
      // libvips takes a pointer to non-const data but reads from it, and may do so later than this
      // call. The bytes in file must therefore outlive the image, which is released at the end of
      // this pass.
      ASSERT_EQ(vips_pngload_buffer(const_cast<char*>(file.data()), file.size(), &picture, nullptr), 0);
      EXPECT_EQ(std::to_string(vips_image_get_width(picture)) + " x " + std::to_string(vips_image_get_height(picture)),
                "2 x 2") << "the cropped picture, as Word shows it";
      g_object_unref(picture);
    }
    // The paths differ from run to run, so they are cut away, but the size is kept: a picture of
    // 53 x 27 becomes "<img width='53' height='27'/>". This has to come after the checks above,
    // which need the paths.
    stored = cbt::testing::mathml::without_math(std::regex_replace(stored, img, "<img$2/>"));
    std::vector<std::string> questions;
    // The stream has its own copy of the text, so stored can be used again as the line buffer.
    for (std::istringstream in(stored); std::getline(in, stored);) questions.push_back(stored);
    EXPECT_EQ(questions, c.questions);
    std::vector<std::string> options;
    // An answer without a letter is shown as "-". Joined to text, the boolean reads "true" or
    // "false". The inner query uses the same order and offset as the one for the questions, so the
    // options belong to this document.
    std::istringstream in(s->sql(
        "SELECT coalesce(j.label_mark, '-') || ' ' || j.correct || ' ' || j.text_jawaban FROM jawaban_soals j JOIN soals q ON "
        "q.id = j.soal_id WHERE q.banksoal_id = " + sql_text(bank) + " AND q.id IN (SELECT id FROM soals WHERE "
        "banksoal_id = " + sql_text(bank) + " ORDER BY created_at" + offset + ") ORDER BY q.created_at, j.created_at"));
    for (std::string line; std::getline(in, line);) options.push_back(line);
    EXPECT_EQ(options, c.options);
    // The next offset uses the expected count; if the import stored another number, the comparison
    // above has already failed.
    before += c.questions.size();
  }
  // Reported last, so that one missing writer does not hide a failure in the other documents.
  if (!missing.empty()) GTEST_SKIP() << missing;
}

// ---- question documents as their writers write them -------------------------------------------

const std::string kWordFixture = std::string(CBT_SOURCE_DIR) + "/tests/fixtures/import/questions.docx";

// Runs a writer in the folder `dir`; its exit status.
int run_tool(const std::string& dir, const std::string& cmd) {
  // The command runs in the given folder for at most 300 seconds, with its output thrown away. The
  // folder is put in single quotes, so its path must not contain one. Callers compare the result
  // with 0, as it is the raw status of std::system and not the exit code.
  return std::system(("cd '" + dir + "' && timeout 300 " + cmd + " >/dev/null 2>&1").c_str());
}

// The entries of a folder (recursively), named relative to it under `prefix`.
std::vector<cbt::testing::RawEntry> entries_of(const std::filesystem::path& dir, const std::string& prefix = "") {
  // Folders get no entries of their own, and the order is the one the file system gives; the
  // imports must not depend on either.
  std::vector<cbt::testing::RawEntry> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
    if (f.is_regular_file())
      out.push_back({prefix + std::filesystem::relative(f.path(), dir).string(), cbt::testing::read_file(f.path())});
  return out;
}

// A page as a browser saves it ("Save page as, complete"): the page beside its folder of files,
// referred to with "./", with escapes and with the upper-case names a camera gives.
const char* const kBrowserPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Ujian</title></head>
<body>
  <h1>Ujian Biologi</h1>
  <table border="1">
    <tbody>
      <tr>
        <td>TS</td>
        <td>
          PG
        </td>
      </tr>
      <tr><td>KD</td><td> </td></tr>
      <tr><td>KJ</td><td>
          B
      </td></tr>
      <tr><td>ABS</td><td></td></tr>
      <tr>
        <td>SOAL</td>
        <td><p>Bagian sel pada <img src="./Ujian_files/a.png"> dan <img src="Ujian_files/foto%20kelas.png">?</p></td>
      </tr>
      <tr><td>
        A
      </td><td><img src="Ujian_files/FOTO.PNG" width="40"></td></tr>
      <tr><td>B</td><td>Inti sel</td></tr>
    </tbody>
  </table>
  <table border="1">
    <tr><th>TS</th><th>BNR</th></tr>
    <tr><td>KD</td><td></td></tr>
    <tr><td>KJ</td><td></td></tr>
    <tr><td>ABS</td><td>
      N
    </td></tr>
    <tr><td>SOAL</td><td>Tentukan benar atau salah.</td></tr>
    <tr><td>
      Y
    </td><td>Sel punya inti.</td></tr>
    <tr><td> N </td><td>Virus adalah sel.</td></tr>
  </table>
</body></html>
)";

// Markdown whose tables pandoc writes with a th key row.
const char* const kMarkdown = R"(Ujian Fisika

| TS   | PGX                          |
|------|------------------------------|
| KD   |                              |
| KJ   | A, C                         |
| ABS  | N                            |
| SOAL | Mana yang **vektor**? ![](gambar/panah.png) |
| A    | gaya                         |
| B    | massa                        |
| C    | kecepatan                    |

| TS   | ESY                 |
|------|---------------------|
| KD   |                     |
| KJ   | Energi kinetik      |
| ABS  |                     |
| SOAL | Apa itu energi gerak? |
)";

// The documents of the table, made once with the real writers (LibreOffice, pandoc).
struct WrittenDocuments {
  // Kept apart from the error text because the two lead to different results: a missing program
  // skips the test, while a program that is present but fails makes the test fail.
  bool missing = false;  // a writer is not installed
  std::string error;     // why they could not be made
  // The bytes of the finished zips, ready to be uploaded.
  std::string libreoffice, pandoc_word, pandoc_markdown, browser;
};

const WrittenDocuments& written_documents() {
  // A static set by a lambda: the slow conversions run once, at the first call, and callers get a
  // reference that stays valid until the program ends.
  static const WrittenDocuments docs = [] {
    WrittenDocuments d;
    static cbt::testing::TempDir work;
    const std::filesystem::path root = work.path();
    // Both programs are checked before the first conversion, so a machine that lacks one does not
    // spend time on the other.
    if (!cbt::test::soffice::available() || run_tool(root, "pandoc --version") != 0) {
      d.missing = true;
      d.error = "soffice or pandoc not found: install libreoffice-writer-nogui and pandoc (scripts/setup)";
      return d;
    }
    // The zips are written into the root folder and not into the folders they pack, so no zip can
    // contain itself.
    auto zip = [&](const std::string& name, const std::vector<cbt::testing::RawEntry>& entries) {
      cbt::testing::make_zip(root / name, entries);
      return cbt::testing::read_file(root / name);
    };
    // LibreOffice's HTML export of the Word document, in a folder of its own as a teacher zips it.
    const std::string profile = "-env:UserInstallation=file://" + (root / "profile").string();
    // A profile of its own keeps the export apart from the user's settings and from a LibreOffice
    // that is already running. The output goes to "lo/Soal" while "lo" is packed, so the page lies
    // in a folder inside the zip.
    if (run_tool(root, "soffice --headless --norestore " + profile + " --convert-to html --outdir " +
                           (root / "lo/Soal").string() + " " + kWordFixture) != 0) {
      d.error = "soffice could not export the Word document as HTML";
      return d;
    }
    d.libreoffice = zip("lo.zip", entries_of(root / "lo"));
    // pandoc's page of the same document, its images extracted into a folder beside it.
    std::filesystem::create_directories(root / "pw");
    // pandoc runs inside the folder so that the page refers to its images as "Soal_files/..." and
    // not by a full path. As the working folder changes, the path of the Word document has to be
    // absolute.
    if (run_tool(root / "pw", "pandoc -s --metadata title=Soal --extract-media=Soal_files " + kWordFixture +
                                  " -o Soal.html") != 0) {
      d.error = "pandoc could not convert the Word document";
      return d;
    }
    d.pandoc_word = zip("pw.zip", entries_of(root / "pw"));
    std::filesystem::create_directories(root / "pm/gambar");
    cbt::testing::write_file(root / "pm/soal.md", kMarkdown);
    cbt::testing::write_file(root / "pm/gambar/panah.png", cbt::testing::docx::png());
    // The picture was placed in "gambar" beforehand, where the markdown refers to it, so the page
    // and its picture keep their relative places in the zip.
    if (run_tool(root / "pm", "pandoc -s --metadata title=Soal soal.md -o Soal.html") != 0) {
      d.error = "pandoc could not convert the markdown";
      return d;
    }
    // Removed before packing, so the zip holds the page and its picture but not the source. The
    // prefix "Fisika/" then puts both into a folder, which the import has to allow for.
    std::filesystem::remove(root / "pm/soal.md");
    d.pandoc_markdown = zip("pm.zip", entries_of(root / "pm", "Fisika/"));
    // The page refers to "./Ujian_files/a.png", "foto%20kelas.png" and "FOTO.PNG". The import must
    // drop the "./", turn %20 into the space of the entry's name, and accept the upper-case
    // extension; hence three media files are expected.
    d.browser = zip("browser.zip", {{"Ujian.html", kBrowserPage},
                                    {"Ujian_files/a.png", cbt::testing::docx::png()},
                                    {"Ujian_files/foto kelas.png", cbt::testing::docx::png()},
                                    {"Ujian_files/FOTO.PNG", cbt::testing::docx::png()}});
    return d;
  }();
  return docs;
}

// Every page, whichever program wrote it, stores every question it holds, with its answer key and
// its pictures; the HTML-page import of a document LibreOffice exported stores every question.
TEST_F(BanksoalImportRoutes, DocumentsAsTheirWritersWriteThem) {
  const auto& docs = written_documents();
  if (docs.missing) GTEST_SKIP() << docs.error;
  // The programs are there but a conversion failed: this is a failure, not a skip.
  ASSERT_EQ(docs.error, "");
  struct Case {
    std::string name, file;
    // A reference to one of the strings held by written_documents, so the zip is not copied and
    // its address tells which document a case uses.
    const std::string& bytes;
    std::string types;  // in document order
    std::string media;
    std::string correct;  // the letters of the correct options, in question order
  };
  // The two conversions of the Word document must give the same questions, types and key, although
  // the programs write very different pages. In the third case the types PGX and ESY become 4 and
  // 2.
  const std::vector<Case> cases = {
      {"LibreOffice HTML export of the Word document", "soal.zip", docs.libreoffice, "1,2,6,5,8", "1", "B"},
      {"pandoc page of the Word document", "soal.zip", docs.pandoc_word, "1,2,6,5,8", "1", "B"},
      {"pandoc page with th key rows", "fisika.zip", docs.pandoc_markdown, "4,2", "1", "A,C"},
      {"page saved by a browser", "ujian.zip", docs.browser, "1,8", "3", "B"},
  };
  // The raw string needs the delimiter "re", because the pattern itself contains a closing bracket
  // followed by a quote. Pages keep their double quotes around src, while pictures from Word
  // documents are stored with single ones.
  const std::regex src(R"re(src="([^"]*)")re");
  std::string browserBank;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = new_bank();
    // Remembers the bank of the browser's page for the checks after the loop.
    if (&c.bytes == &docs.browser) browserBank = b;
    auto r = send(upload_to(b), c.file, c.bytes);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    EXPECT_EQ(boost::json::serialize(data_of(*r)), R"("")") << "no table skipped";
    EXPECT_EQ(types_of(b), c.types);
    EXPECT_EQ(media_count(b), c.media);
    EXPECT_EQ(stored_files(b).size(), std::stoul(c.media));
    // Collects the letters of the correct options, in question order. Answers without a letter are
    // left out, so the essay in the markdown page adds nothing to "A,C".
    EXPECT_EQ(s->sql("SELECT coalesce(string_agg(j.label_mark, ',' ORDER BY q.created_at, j.label_mark), '') "
                     "FROM jawaban_soals j JOIN soals q ON q.id = j.soal_id WHERE j.correct AND j.label_mark <> '' "
                     "AND q.banksoal_id = " + sql_text(b)),
              c.correct);
    // Every picture of a question or an option names a stored file of the bank.
    const std::string html = s->sql("SELECT string_agg(pertanyaan, '') FROM soals WHERE banksoal_id = " + sql_text(b)) +
                             s->sql("SELECT coalesce(string_agg(j.text_jawaban, ''), '') FROM jawaban_soals j JOIN "
                                    "soals q ON q.id = j.soal_id WHERE q.banksoal_id = " + sql_text(b));
    // A set, so a picture used in two places counts once, as it is stored once.
    std::set<std::string> pictures;
    for (std::sregex_iterator it(html.begin(), html.end(), src), end; it != end; ++it) {
      const std::string url = (*it)[1];
      // An assertion, because the next step cuts this prefix off to get the path below the storage
      // folder.
      ASSERT_EQ(url.rfind("{{.BaseURL}}/wormhole/directory-media-", 0), 0u) << url;
      EXPECT_TRUE(std::filesystem::exists(s->storage / url.substr(std::string("{{.BaseURL}}/wormhole/").size())))
          << url;
      pictures.insert(url);
    }
    // As many different pictures as media rows: together with the file check above, no picture is
    // stored that no text uses.
    EXPECT_EQ(std::to_string(pictures.size()), c.media) << html;
  }
  // The true/false expectations and ABS of the browser's page, as a browser shows them.
  const std::string& b = browserBank;
  // The question of type 8 keeps the expected Y or N of each statement in the text of its answer.
  // The page puts these letters between line breaks and spaces, which must be gone.
  const std::string key = s->sql("SELECT j.text_jawaban FROM jawaban_soals j JOIN soals q ON q.id = j.soal_id "
                                 "WHERE q.tipe_soal = 8 AND q.banksoal_id = " + sql_text(b));
  EXPECT_NE(key.find(R"("right":"Y")"), std::string::npos) << key;
  EXPECT_NE(key.find(R"("right":"N")"), std::string::npos) << key;
  // The page has N in the ABS row, again with spaces around it. Selected by itself, a PostgreSQL
  // boolean reads "f", unlike in the joined text of the Word test.
  EXPECT_EQ(s->sql("SELECT absolute_eval FROM soals WHERE tipe_soal = 8 AND banksoal_id = " + sql_text(b)), "f");
}

// A document of which no question could be read is refused with what was found, and leaves
// nothing: no question, no media row, no file. One that stores some tables lists the others.
TEST_F(BanksoalImportRoutes, NothingReadIsRefusedAndSkippedTablesAreListed) {
  using cbt::testing::docx::png;
  namespace dx = cbt::testing::docx;
  // A page with one table per type code, the rest being equal, so the code alone decides whether a
  // table is stored. The tables show the same picture, which must then be stored once.
  auto page = [](const std::vector<std::string>& types) {
    std::string out = "<html><body><p>Judul</p>";
    for (const auto& ts : types) {
      out += "<table>";
      const std::pair<std::string, std::string> rows[] = {{"TS", ts},  {"KD", ""}, {"KJ", "A"}, {"ABS", ""},
                                                          {"SOAL", "<img src=\"Soal_files/a.png\">"},
                                                          {"A", "x"}, {"B", "y"}};
      for (const auto& [k, v] : rows) out += "<tr><td>" + k + "</td><td>" + v + "</td></tr>";
      out += "</table>";
    }
    return out + "</body></html>";
  };
  auto html_zip = [&](const std::vector<std::string>& types) {
    return zip_of({{"Soal.htm", page(types)}, {"Soal_files/a.png", png()}});
  };
  // The same for a Word document: one question table per type code, with one shared picture and
  // the key A.
  auto word = [&](const std::vector<std::string>& types) {
    std::string body = dx::p(dx::t("Judul"));
    for (const auto& ts : types) body += dx::question(ts, "A", dx::p(dx::picture("rId1")), {{"A", "x"}, {"B", "y"}});
    const std::string path = files / "w.docx";
    dx::write_docx(path, body, {{"rId1", "media/image1.png"}}, {{"word/media/image1.png", png()}});
    return cbt::testing::read_file(path);
  };
  // Questions of which the second holds `held` (an OLE object with a picture that cannot be
  // drawn, a chart) and the first, when `first`, a picture.
  auto word_holding = [&](const std::string& held, bool first) {
    std::string body;
    if (first) body += dx::question("PG", "A", dx::p(dx::picture("rId1")), {{"A", "x"}, {"B", "y"}});
    body += dx::question("PG", "A", dx::p(dx::t("Akar ") + held + dx::t(" adalah")), {{"A", "x"}, {"B", "y"}});
    const std::string path = files / "o.docx";
    // The content of image2.wmf is plain text, so the picture of the equation object cannot be
    // drawn. The PNG is included in both variants but is used by the first question alone.
    dx::write_docx(path, body, {{"rId1", "media/image1.png"}, {"rId2", "media/image2.wmf"}},
                   {{"word/media/image1.png", png()}, {"word/media/image2.wmf", "not a metafile"}});
    return cbt::testing::read_file(path);
  };
  // A chart has no picture in the document, just a reference to a chart part, so there is nothing
  // the import could show in its place.
  const std::string chart =
      "<w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart xmlns:c=\"http://schemas.openxmlformats.org/"
      "drawingml/2006/chart\" r:id=\"rId9\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
  const std::string object =
      "<w:r><w:object><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" style=\"width:20pt;height:10pt\"><v:imagedata "
      "r:id=\"rId2\"/></v:shape><o:OLEObject Type=\"Embed\" ProgID=\"Equation.DSMT4\" r:id=\"rId8\"/></w:object></w:r>";
  const std::string none = "no question could be read from the document: ";
  // The complete message is compared, since it is what tells the teacher how to repair the
  // document.
  struct Refused {
    std::string name, file, bytes, message;
  };
  // The type codes are compared exactly: "pg" in lower case and "P-G" are not PG. When several
  // tables or images are refused, the message names the first and says how many there were, as in
  // "none of its 3 tables" or "(and 1 more)".
  const std::vector<Refused> refused = {
      {"Word document whose one question has a key that names no option", "soal.docx",
       [&] {
         const std::string path = files / "key.docx";
         dx::write_docx(path, dx::question("PG", "E", dx::p(dx::t("q")), {{"A", "x"}, {"B", "y"}}));
         return cbt::testing::read_file(path);
       }(),
       none + "table 1: key: \"E\" matches no option's key (the options are A, B); the table was not stored"},
      {"page of types not imported", "soal.zip", html_zip({"MFT", "GRP"}),
       none + "none of its 2 tables has a type code that is imported (PG, PGX, PGC, ESY, JD, JDX, SKT, URT, BNR, "
              "STJ); table 1 has \"MFT\""},
      {"page of one unknown type", "soal.zip", html_zip({"P-G"}),
       none + "its table has a type code that is imported (PG, PGX, PGC, ESY, JD, JDX, SKT, URT, BNR, STJ); table 1 "
              "has \"P-G\""},
      {"page without a table", "soal.zip", zip_of({{"Soal.htm", "<p>PG</p>"}, {"Soal_files/a.png", png()}}),
       none + "it holds no question table"},
      {"Word document of types not imported", "soal.docx", word({"MCK", "BNG", "pg"}),
       none + "none of its 3 tables has a type code that is imported (PG, PGX, PGC, ESY, JD, JDX, SKT, URT, BNR, "
              "STJ); table 1 has \"MCK\""},
      {"image zip without a question image", "CITRA_x.zip", zip_of({{"foto.png", png()}, {"1_A.png", png()}}),
       "no question could be read from the archive: no image is named <number>_<answer>_<options> with the "
       "extension .png, .jpg, .jpeg or .svg; foto.png: not named <number>_<answer>_<options> (as 07_C_4.png), so it "
       "makes no question: rename it and send the zip again (and 1 more)"},
      {"Word document whose only question holds a chart", "soal.docx", word_holding(chart, false),
       none + "table 1: the question text holds a chart, which the import cannot show; the table was not "
              "stored"},
  };
  // The documents go to the same bank, which has to be empty after each one; anything left by a
  // refused import would be seen at once.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = send(upload_to(bank), c.file, c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(code_of(*r), "01");
    EXPECT_EQ(message_of(*r), c.message);
    EXPECT_EQ(types_of(bank), "");
    // These pages and documents bring a picture with them, so zero shows that media are not kept
    // for a question that is not stored.
    EXPECT_EQ(media_count(bank), "0");
    EXPECT_TRUE(stored_files(bank).empty());
  }

  struct Partial {
    std::string name, file, bytes, types, data;
  };
  // Table numbers count the stored tables too: in PG, MFT, ESY, XX the reports name 2 and 4. A
  // type that is known but not imported has another reason than an unknown one.
  const std::vector<Partial> partial = {
      {"page", "soal.zip", html_zip({"PG", "MFT", "ESY", "XX"}), "1,2",
       R"([{"table":2,"type":"MFT","reason":"type not imported from documents"},)"
       R"({"table":4,"type":"XX","reason":"unknown type code"}])"},
      {"Word document", "soal.docx", word({"GRP", "PG"}), "1",
       R"([{"table":1,"type":"GRP","reason":"type not imported from documents"}])"},
      {"Word document with an equation object whose picture cannot be drawn", "soal.docx", word_holding(object, true),
       "1",
       R"([{"table":2,"type":"PG","reason":"the question text holds a WMF picture: it is not a valid Windows )"
       R"(metafile, which the import cannot show; the table was not stored"}])"},
      {"Word document with a chart", "soal.docx", word_holding(chart, true), "1",
       R"([{"table":2,"type":"PG","reason":"the question text holds a chart, which the import cannot show; the )"
       R"(table was not stored"}])"},
  };
  for (const auto& c : partial) {
    SCOPED_TRACE(c.name);
    // A new bank for each case, so the types and counts belong to one document.
    const std::string b = new_bank();
    auto r = send(upload_to(b), c.file, c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    // An import that skipped tables still answers "success"; the skipped ones are found in the
    // data alone.
    EXPECT_EQ(message_of(*r), "success");
    EXPECT_EQ(boost::json::serialize(data_of(*r)), c.data);
    EXPECT_EQ(types_of(b), c.types);
    // One media row in each case: either two questions share the picture, or the skipped question
    // leaves nothing behind.
    EXPECT_EQ(media_count(b), "1");
    EXPECT_EQ(stored_files(b).size(), 1u);
  }
}

// The figures of a geometry paper: a block arrow with its label (DrawingML) and a triangle (VML) are
// stored as drawings with their questions, the label in its arrow; a shape the import cannot draw
// names its question, which is left out, and the rest is stored.
TEST_F(BanksoalImportRoutes, DrawnShapesAreStoredWithTheirQuestions) {
  namespace dx = cbt::testing::docx;
  const std::string ns = "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
                         "xmlns:v=\"urn:schemas-microsoft-com:vml\"";
  // Builds a DrawingML shape of the given kind. The extent is in EMU, 9525 to a pixel: 1905000 x
  // 952500 gives 200 x 100 pixels, the size expected below.
  const auto shape = [&](const std::string& geometry, const std::string& more) {
    return "<w:r><w:drawing><wp:inline><wp:extent cx=\"1905000\" cy=\"952500\"/><a:graphic><a:graphicData "
           "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp " + ns +
           "><wps:cNvSpPr/><wps:spPr><a:xfrm><a:ext cx=\"1905000\" cy=\"952500\"/></a:xfrm><a:prstGeom prst=\"" +
           geometry + "\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"00A933\"/></a:solidFill></wps:spPr>" + more +
           "<wps:bodyPr anchor=\"ctr\"/></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
  };
  const std::string arrow = shape("rightArrow", "<wps:txbx><w:txbxContent>" + dx::p(dx::t("KANAN")) + "</w:txbxContent></wps:txbx>");
  // In the VML path an omitted number is zero: it starts at (10800, 0), goes to (21600, 21600) and
  // (0, 21600), and closes. The coordinate size of 21600 x 21600 is stretched over 60 x 40 pt.
  const std::string triangle = "<w:r><w:pict " + ns + "><v:shape style=\"width:60pt;height:40pt\" coordsize=\"21600,21600\" "
                               "path=\"m10800,l21600,21600,,21600xe\" fillcolor=\"#3465a4\"/></w:pict></w:r>";
  std::string body;
  body += dx::question("PG", "A", dx::p(dx::t("Arah panah?")) + dx::p(arrow), {{"A", "kanan"}, {"B", "kiri"}});
  body += dx::question("PG", "B", dx::p(dx::t("Bangun ini?")) + dx::p(triangle), {{"A", "persegi"}, {"B", "segitiga"}});
  // The cloud is the third table, so the two drawings before it must be stored although this one
  // is refused.
  body += dx::question("PG", "A", dx::p(dx::t("Awan?")) + dx::p(shape("cloud", "")), {{"A", "ya"}, {"B", "tidak"}});
  const std::string path = files / "bangun.docx";
  dx::write_docx(path, body);
  auto r = send(upload_to(bank), "soal.docx", cbt::testing::read_file(path));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  EXPECT_EQ(boost::json::serialize(data_of(*r)),
            R"([{"table":3,"type":"PG","reason":"the question text holds a shape of the kind \"cloud\", which the )"
            R"(import cannot show; the table was not stored"}])");
  const std::string stored = s->sql("SELECT string_agg(pertanyaan, '|' ORDER BY created_at) FROM soals WHERE banksoal_id = " +
                                    sql_text(bank));
  // The pattern asks for the extension .svg and for both sizes, so a figure stored as a bitmap or
  // without its size would stay unreplaced and fail the comparison.
  const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*\\.svg)' alt='gambar' width='(\\d+)' height='(\\d+)'/>");
  // each the size of its extent (150 x 75 pt; 60 x 40 pt and the half of VML's outline outside it)
  EXPECT_EQ(std::regex_replace(stored, img, "<img $2x$3/>"),
            "<p>Arah panah?&nbsp;</p><p><img 200x100/>&nbsp;</p>|<p>Bangun ini?&nbsp;</p><p><img 81x54/>&nbsp;</p>");
  std::vector<std::string> drawings;
  for (std::sregex_iterator m(stored.begin(), stored.end(), img), end; m != end; ++m) {
    EXPECT_EQ(s->sql("SELECT count(*) FROM medias WHERE name = " + sql_text((*m)[1].str())), "1") << (*m)[1];
    drawings.push_back(cbt::testing::read_file(s->storage / (*m)[1].str()));
  }
  // Must hold before the two drawings are indexed. They are in question order, so the arrow is
  // first.
  ASSERT_EQ(drawings.size(), 2u);
  // The label has to be text inside the drawing itself, not a paragraph beside it.
  EXPECT_NE(drawings[0].find(">KANAN</tspan>"), std::string::npos) << drawings[0];
  EXPECT_NE(drawings[1].find("fill=\"#3465a4\""), std::string::npos) << drawings[1];
  // Two rows for two stored figures; the refused question added none.
  EXPECT_EQ(media_count(bank), "2");
}

TEST_F(BanksoalImportRoutes, GoogleImportChecksTheDocumentId) {
  // The first two ids are refused for their form, and the full address gets as far as the message
  // that the import is not activated. So the id is checked first, and no case needs a connection
  // to Google.
  const std::pair<const char*, const char*> cases[] = {
      {"", "document-id invalid, please insert valid one"},
      {"/x/y", "document-id invalid, please insert valid one"},
      {"https://docs.google.com/document/d/1AbC/edit", "google insert not activated"},
  };
  for (const auto& [docId, message] : cases) {
    auto r = s->as(teacher, "POST", "/api/v1/banksoals-insert-google",
                   R"({"banksoal_id":")" + bank + R"(","doc_id":")" + docId + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << docId;
    EXPECT_EQ(message_of(*r), message) << docId;
  }
}

TEST_F(BanksoalImportRoutes, BackupThenRestore) {
  // One image makes one question, so the bank to be archived has a question and a media file.
  ASSERT_EQ(send("/api/v1/banksoals/" + bank + "/upload", "CITRA_g.zip", zip_of({{"1_A_4.png", png()}}))->status, 200);
  auto r = s->as(teacher, "GET", "/api/v1/banksoals/" + bank + "/backup");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string url = authtest::field_text(body_json(*r), "data");
  const std::string prefix = std::string(kAssetURL) + "/wormhole/qorv-backup/";
  // An assertion, because the path is cut out of the URL by the length of this prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The last 12 characters of the prefix, "qorv-backup/", are a folder below the storage folder.
  // They are left in the path, and just the part up to "/wormhole/" is cut off.
  const std::string archive = cbt::testing::read_file(s->storage / url.substr(prefix.size() - 12));

  r = send("/api/v1/banksoals-restore", "bank.zip", archive);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The original is still there, so the teacher now has two banks: the restore adds one under the
  // same author and does not replace the first.
  EXPECT_EQ(s->sql("SELECT count(*) FROM banksoals WHERE author = " + sql_text(teacher.id)), "2");
  // One question in each bank: the copy has its own, and the original has kept its question.
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals s JOIN banksoals b ON b.id = s.banksoal_id WHERE b.author = " +
                   sql_text(teacher.id)),
            "2");
}

}  // namespace
