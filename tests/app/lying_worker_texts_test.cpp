// What the server stores on a parse worker's word: nothing it does not check itself. The lying
// build of the server (tests/lies/lie_texts.cpp) answers as a worker taken over by a hostile file
// would, and the real server over loopback keeps scripts out of every stored text, picture names
// inside the bank's folder and off the files already there, and SVG documents that run scripts
// off the disk, whatever the worker says.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "app/document_fixture.hpp"
#include "collection/alpha/safe_html.hpp"
#include "db/db_env.hpp"
#include "domain/document_bounds.hpp"
#include "reader/jobs/document_job.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using cbt::testing::HttpResponse;

constexpr const char* kHostile =
    "<p>Ibu kota?</p><script>fetch('/x')</script><img src=\"x\" onerror=\"alert(document.cookie)\">";

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
std::string jq(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }
std::string message_of(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("message") || !v.at("message").is_string()) return "";
  return std::string(v.at("message").as_string());
}

// The lying server on a database of its own, told `lies`, with a signed-in head master and a bank.
class LyingWorkerTexts : public ::testing::Test {
 protected:
  void start(const std::string& lies) {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    db = std::make_unique<dbtest::ScratchDatabase>("cbt_lying", true);
    srv = std::make_unique<test::ServerProcess>();
    srv->set_binary(CBT_LYING_SERVER_BIN);
    srv->set_process_env("CBT_TEST_LIE", lies);
    srv->set("DB_NAME", db->name());
    srv->set("PARSE_WORKERS", "2");
    ASSERT_TRUE(srv->start()) << srv->stderr_text();
    const std::string admin = util::NewUUID(), email = dbtest::uniq("kepala") + "@sekolah.test";
    db->sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES (" + q(admin) +
            ", 'Kepala', " + q(email) + ", " + q(util::HashPassword("rahasia-123", 4)) + ", 'EVIL', now())");
    auto r = call("POST", "/api/v1/token/generate", R"({"email":)" + jq(email) + R"(,"password":"rahasia-123"})");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    token = std::string(boost::json::parse(r->body).at("data").at("token").as_string());
    const std::string matpel = util::NewUUID(), code = dbtest::uniq("LIE");
    db->sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + q(matpel) + ", 'SENI', 'Seni', now())");
    r = call("POST", "/api/v1/banksoals",
             R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                 R"(","sequence_type":0,"persen":{"pilihan_ganda":100}})");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    bank = db->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + q(code));
    folder = db->sql("SELECT name FROM medias WHERE parent_id = " + q(bank));
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    cbt::testing::HeaderList h;
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    h.push_back({"Connection", "close"});
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 60000);
    return client.request(method, target, h, body);
  }
  std::optional<HttpResponse> save(const std::string& question, const std::string& option = "A") {
    return call("POST", "/api/v1/soals?banksoal_id=" + bank,
                R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(question) + R"(,"options":[{"id":")" +
                    util::NewUUID() + R"(","is_correct":true,"literal":)" + jq(option) + "}]}}");
  }
  std::optional<HttpResponse> upload_word(const std::string& bytes) {
    const std::string boundary = "----lying-boundary";
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 60000);
    return client.request("POST", "/api/v1/banksoals/" + bank + "/upload",
                          {{"Authorization", "Bearer " + token},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Connection", "close"}},
                          cbt::testing::multipart_body(boundary, {{"master", "soal.docx", bytes, "application/zip"}}));
  }
  // A Word package of one multiple-choice question with a picture.
  std::string word_document() {
    namespace dx = cbt::testing::docx;
    const std::string body = dx::question("PG", "A", dx::p(dx::t("Ibu kota?") + dx::picture("rId1")),
                                          {{"A", "Jakarta"}, {"B", "Bandung"}});
    const std::string path = files / "soal.docx";
    dx::write_docx(path, body, {{"rId1", "media/image1.png"}}, {{"word/media/image1.png", dx::png()}});
    return cbt::testing::read_file(path);
  }
  // Every text the bank stores, questions and options.
  std::string stored_texts() {
    return db->sql("SELECT coalesce(string_agg(pertanyaan, ' '), '') FROM soals WHERE banksoal_id = " + q(bank)) +
           db->sql("SELECT coalesce(string_agg(j.text_jawaban, ' '), '') FROM jawaban_soals j JOIN soals s ON "
                   "s.id = j.soal_id WHERE s.banksoal_id = " + q(bank));
  }
  std::vector<std::string> files_under_storage() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(srv->storage_path()))
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), srv->storage_path()).string());
    return out;
  }

  std::unique_ptr<dbtest::ScratchDatabase> db;
  std::unique_ptr<test::ServerProcess> srv;
  std::string token, bank, folder;
  cbt::testing::TempDir files;
};

// A judge that calls every text "as sent", or "rewrites" it into itself with its scripts: the
// server's own check refuses what it does not accept, by name, for the question and the option,
// every time the text is sent; a text it accepts is stored as sent.
TEST_F(LyingWorkerTexts, AJudgesWordLetsNoScriptIn) {
  for (const char* lie : {"judge-as-sent", "judge-rebuilt-as-sent"}) {
    SCOPED_TRACE(lie);
    start(lie);
    if (::testing::Test::IsSkipped()) return;
    for (int time = 0; time < 2; ++time) {  // the second time after the first verdict
      for (const auto& [question, option] : {std::pair<std::string, std::string>{kHostile, "A"},
                                             {"<p>Pilih</p>", kHostile},
                                             {"<!-- catatan --><p>komentar</p>", "A"}}) {
        auto r = save(question, option);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 500) << r->body;
        EXPECT_EQ(message_of(*r), collection::alpha::html::ErrUnsafeText.what()) << r->body;
      }
    }
    EXPECT_EQ(db->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank)), "0");
    auto r = save("<p>Tiga <i>miring</i></p>", "<b>Jakarta</b>");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    EXPECT_EQ(stored_texts(), "<p>Tiga <i>miring</i></p><b>Jakarta</b>");
    r = call("GET", "/api/v1/soals?banksoal_id=" + bank);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    EXPECT_EQ(r->body.find("onerror"), std::string::npos);
    EXPECT_EQ(r->body.find("<script"), std::string::npos);
  }
}

// A Word reading whose records carry scripts, judged by a judge that lets them through: the import
// stores no question and no picture.
TEST_F(LyingWorkerTexts, AWordReadingsScriptsAreNotStored) {
  start("word-scripts,judge-as-sent");
  if (::testing::Test::IsSkipped()) return;
  auto r = upload_word(word_document());
  ASSERT_TRUE(r) << "no answer";
  EXPECT_NE(r->status, 200) << r->body;
  EXPECT_EQ(message_of(*r), collection::alpha::html::ErrUnsafeText.what()) << r->body;
  EXPECT_EQ(db->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank)), "0");
  EXPECT_EQ(files_under_storage(), std::vector<std::string>{});
}

// The names of a reading's pictures are the server's to check: one that climbs out of the bank's
// folder, one that is the name of a file already there, or an SVG document that runs a script are
// refused before anything is written, and the file already there keeps its bytes.
TEST_F(LyingWorkerTexts, AWordReadingsPictureNamesAreTheServers) {
  for (const char* lie : {"word-media-out", "word-media-taken", "word-svg-script"}) {
    SCOPED_TRACE(lie);
    start(lie);
    if (::testing::Test::IsSkipped()) return;
    const std::filesystem::path taken = std::filesystem::path(srv->storage_path()) / folder / "01J0000000000000000000TAKE.png";
    std::filesystem::create_directories(taken.parent_path());
    cbt::testing::write_file(taken, "a picture of another question");
    auto r = upload_word(word_document());
    ASSERT_TRUE(r) << "no answer";
    EXPECT_NE(r->status, 200) << r->body;
    EXPECT_EQ(db->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank)), "0");
    EXPECT_EQ(cbt::testing::read_file(taken), "a picture of another question");
    EXPECT_EQ(files_under_storage(), std::vector<std::string>{folder + "/01J0000000000000000000TAKE.png"});
  }
}

// The counts of a reading, checked again where the server decodes them: no more records than a
// document may hold tables, every option row a key and a body, what they make the server hold
// within the bound of the upload.
TEST(ReadingChecks, CountsAndSizesAreTheServers) {
  dto::Soul one;
  one.Ts = "PG";
  one.Qs = "<p>a</p>";
  one.Ops = {{"A", "x"}, {"B", "y"}};
  EXPECT_NO_THROW(reader::jobs::CheckReading({one}, {}, 1000));
  const std::vector<dto::Soul> many(domain::DocumentBounds::kTables + 1, one);
  EXPECT_THROW(reader::jobs::CheckReading(many, {}, 1u << 30), domain::DomainError);
  dto::Soul odd = one;
  odd.Ops = {{"A", "x", "tambahan"}};
  EXPECT_THROW(reader::jobs::CheckReading({odd}, {}, 1000), domain::Failure);
  dto::Soul large = one;
  large.Qs = std::string(64u << 20, 'x');
  EXPECT_THROW(reader::jobs::CheckReading({large}, {}, 1000), domain::DomainError);
}

}  // namespace
