// The import and archive routes of the bank registrar over the real service and guards: the
// reader chosen by the client's file name, the Google import's document id, and backup then
// restore through HTTP.
#include <gtest/gtest.h>

#include "app/document_fixture.hpp"
#include "app/soal_test_fixture.hpp"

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
