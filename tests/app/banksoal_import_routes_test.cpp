// The import and archive routes of the bank registrar over the real service and guards: the
// reader chosen by the client's file name, Word documents of every writer, the Google import's
// document id, and backup then restore through HTTP.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/document_fixture.hpp"
#include "app/soal_test_fixture.hpp"
#include "app/word_writers.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;
using cbt::testing::docx::png;

class BanksoalImportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    teacher = s->admin("EVAL");
    matpel = s->matpel("Seni");
    const std::string code = dbtest::uniq("RIMP");
    auto r = s->as(teacher, "POST", "/api/v1/banksoals",
                   R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                       R"(","sequence_type":0,"persen":{"pilihan_ganda_citra":100}})");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    bank = s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(code));
  }
  void TearDown() override {
    if (s) s->sql("DELETE FROM medias WHERE parent_id IN (SELECT id FROM medias WHERE parent_id IN "
                  "(SELECT id FROM banksoals WHERE author = " + sql_text(teacher.id) + "))");
  }
  std::optional<cbt::testing::HttpResponse> send(const std::string& target, const std::string& filename,
                                                 const std::string& content, const std::string& field = "master") {
    const std::string boundary = "b0undary";
    return s->call("POST", target,
                   {{"Authorization", "Bearer " + teacher.token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   cbt::testing::multipart_body(boundary, {{field, filename, content, "application/zip"}}));
  }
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
  const std::string images = zip_of({{"2_B_3.png", png()}, {"1_A_4.png", png()}});
  auto r = send("/api/v1/banksoals/" + bank + "/upload", "CITRA_gambar.zip", images);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  EXPECT_EQ(s->sql("SELECT string_agg(tipe_soal::text, ',' ORDER BY created_at) FROM soals WHERE banksoal_id = " +
                   sql_text(bank)),
            "15,15");

  r = send("/api/v1/banksoals/" + bank + "/upload", "gambar.pdf", images);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(message_of(*r), "file not supported, please refer to qorv cbt template");

  r = send("/api/v1/banksoals/" + bank + "/upload", "CITRA_gambar.zip", images, "other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// Active content in an imported page is not stored, in a question's text or in an option; the
// markup around it is stored as the page holds it.
TEST_F(BanksoalImportRoutes, ActiveContentOfAnImportedPageIsNotStored) {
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

  std::string want;
  for (const auto& h : HostileTexts()) want += h.stored() + "\n";
  EXPECT_EQ(s->sql("SELECT pertanyaan FROM soals WHERE banksoal_id = " + sql_text(bank) + " ORDER BY created_at") + "\n",
            want);
  EXPECT_EQ(s->sql("SELECT j.text_jawaban FROM jawaban_soals j JOIN soals q ON q.id = j.soal_id WHERE q.banksoal_id = " +
                   sql_text(bank) + " AND j.label_mark = 'A' ORDER BY q.created_at") + "\n",
            want);
}

// Word documents as each writer makes them, uploaded through the route: the questions stored (type
// and text, "<img/>" for a stored picture) and their options, in document order. The writers run
// at test time; the last document holds, written by hand, what only Word writes.
TEST_F(BanksoalImportRoutes, WordDocumentsOfEveryWriter) {
  using namespace cbt::testing::docx;
  namespace writers = cbt::testing::writers;
  const std::string M = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";
  const std::string word = files / "word.docx";
  write_docx(
      word,
      question("PG", "B",
               "<w:sdt><w:sdtPr><w:showingPlcHdr/></w:sdtPr><w:sdtContent>" +
                   p(t("Rumus ") + "<m:oMath " + M + "><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2"
                   "</m:t></m:r></m:sup></m:sSup><m:r><m:t>+</m:t></m:r><m:sSub><m:e><m:r><m:t>y</m:t></m:r></m:e><m:sub>"
                   "<m:r><m:t>0</m:t></m:r></m:sub></m:sSub></m:oMath>" + t(" di ") +
                     "<w:smartTag w:element=\"City\">" + t("Jakarta") + "</w:smartTag>" +
                     "<w:fldSimple w:instr=\" SEQ Soal \">" + t(" 1") + "</w:fldSimple>") +
                   "</w:sdtContent></w:sdt><w:proofErr w:type=\"gramStart\"/>" +
                   p("<w:r><w:drawing><wp:anchor><wp:extent cx=\"1\" cy=\"1\"/><a:graphic><a:graphicData><pic:pic>"
                     "<pic:blipFill><a:blip r:embed=\"rId1\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
                     "</wp:anchor></w:drawing></w:r>"),
               {{"A", "satu"}, {"B", "dua"}}),
      {{"rId1", "media/FOTO.PNG"}}, {{"word/media/FOTO.PNG", png()}});

  struct Case {
    std::string name;
    writers::Written doc;
    std::vector<std::string> questions;  // "type text"
    std::vector<std::string> options;    // "label correct text"
  };
  const std::string ul = "<ul class='space-y-1'>";
  auto li = [](const std::string& marker, const std::string& text) {
    return "<li class='flex items-center'><div class='w-4'>" + marker + "</div><div><p>" + text +
           "&nbsp;</p></div></li>";
  };
  std::vector<Case> cases = {
      {"pandoc", writers::pandoc_docx(files.path()),
       {"1 <p>Rumus energi E=mc<sup>2</sup> dan H<sub>2</sub>O berlaku. Lihat tautan.&nbsp;</p>" + ul +
        li("1. ", "satu") + li("2. ", "dua") + "</ul>"},
       {"A true <p>benar&nbsp;</p>", "B false <p>salah&nbsp;</p>"}},
      {"python-docx", writers::python_docx(files.path()),
       {"1 <p>Baris satu<br>baris dua air.<br>Tulis <b>jawaban</b>&nbsp;</p>" + ul + li("1. ", "pernyataan satu") +
        li("2. ", "pernyataan dua") + li("3. ", "pernyataan tiga") + "</ul><p><img/>&nbsp;</p>"},
       {"A false <p>satu dan dua&nbsp;</p>", "B true <p>satu dan tiga&nbsp;</p>"}},
      {"LibreOffice", writers::libreoffice_docx(files.path()),
       {"1 <p>Baris satu<br>baris dua air. Buka tautan ini.&nbsp;</p><p><img/>Gambar&nbsp;</p>" + ul +
        li("1. ", "satu") + li("2. ", "dua") + li("a) ", "dua-a") + li("b) ", "dua-b") + li("3. ", "tiga") + "</ul>"},
       {"A true " + ul + li("I. ", "pertama") + li("II. ", "kedua") + "</ul>", "B false <p>salah&nbsp;</p>"}},
      {"Word", {word, ""},
       {"1 <p>Rumus x<sup>2</sup>+y<sub>0</sub> di Jakarta 1&nbsp;</p><p><img/>&nbsp;</p>"},
       {"A false <p>satu&nbsp;</p>", "B true <p>dua&nbsp;</p>"}},
  };
  const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*)' alt='gambar'/>");
  std::string missing;
  std::size_t before = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.doc.path.empty()) {
      missing += c.doc.missing + "\n";
      continue;
    }
    auto r = send("/api/v1/banksoals/" + bank + "/upload", "soal.docx", cbt::testing::read_file(c.doc.path));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    const std::string offset = " OFFSET " + std::to_string(before);
    std::string stored = s->sql("SELECT tipe_soal || ' ' || pertanyaan FROM soals WHERE banksoal_id = " +
                                sql_text(bank) + " ORDER BY created_at" + offset);
    for (std::sregex_iterator m(stored.begin(), stored.end(), img), end; m != end; ++m)
      EXPECT_EQ(s->sql("SELECT count(*) FROM medias WHERE name = " + sql_text((*m)[1].str())), "1") << (*m)[1];
    stored = std::regex_replace(stored, img, "<img/>");
    std::vector<std::string> questions;
    for (std::istringstream in(stored); std::getline(in, stored);) questions.push_back(stored);
    EXPECT_EQ(questions, c.questions);
    std::vector<std::string> options;
    std::istringstream in(s->sql(
        "SELECT j.label_mark || ' ' || j.correct || ' ' || j.text_jawaban FROM jawaban_soals j JOIN soals q ON "
        "q.id = j.soal_id WHERE q.banksoal_id = " + sql_text(bank) + " AND q.id IN (SELECT id FROM soals WHERE "
        "banksoal_id = " + sql_text(bank) + " ORDER BY created_at" + offset + ") ORDER BY q.created_at, j.created_at"));
    for (std::string line; std::getline(in, line);) options.push_back(line);
    EXPECT_EQ(options, c.options);
    before += c.questions.size();
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST_F(BanksoalImportRoutes, GoogleImportChecksTheDocumentId) {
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
  ASSERT_EQ(send("/api/v1/banksoals/" + bank + "/upload", "CITRA_g.zip", zip_of({{"1_A_4.png", png()}}))->status, 200);
  auto r = s->as(teacher, "GET", "/api/v1/banksoals/" + bank + "/backup");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string url = authtest::field_text(body_json(*r), "data");
  const std::string prefix = std::string(kAssetURL) + "/wormhole/qorv-backup/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string archive = cbt::testing::read_file(s->storage / url.substr(prefix.size() - 12));

  r = send("/api/v1/banksoals-restore", "bank.zip", archive);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->sql("SELECT count(*) FROM banksoals WHERE author = " + sql_text(teacher.id)), "2");
  EXPECT_EQ(s->sql("SELECT count(*) FROM soals s JOIN banksoals b ON b.id = s.banksoal_id WHERE b.author = " +
                   sql_text(teacher.id)),
            "2");
}

}  // namespace
