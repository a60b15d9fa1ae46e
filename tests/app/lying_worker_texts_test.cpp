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
#include "app/signed_in_server.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using cbt::testing::HttpResponse;

constexpr const char* kHostile =
    "<p>Ibu kota?</p><script>fetch('/x')</script><img src=\"x\" onerror=\"alert(document.cookie)\">";

std::string q(const std::string& s) { return cbt::testing::sql_quote(s); }
std::string jq(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }
std::string message_of(const HttpResponse& r) { return cbt::testing::envelope_text(r, "message"); }

// The lying server on a database of its own, told `lies`, with a signed-in head master and a bank.
class LyingWorkerTexts : public ::testing::Test {
 protected:
  void start(const std::string& lies) {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    server = cbt::testing::LyingServer(lies);
    ASSERT_TRUE(server->ready()) << server->failure();
    db = server->db.get();
    srv = server->srv.get();
    bank = server->make_bank("SENI");
    folder = db->sql("SELECT name FROM medias WHERE parent_id = " + q(bank));
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return server->call(method, target, body);
  }
  std::optional<HttpResponse> save(const std::string& question, const std::string& option = "A") {
    return call("POST", "/api/v1/soals?banksoal_id=" + bank,
                R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(question) + R"(,"options":[{"id":")" +
                    util::NewUUID() + R"(","is_correct":true,"literal":)" + jq(option) + "}]}}");
  }
  std::optional<HttpResponse> upload_word(const std::string& bytes) {
    return server->upload("/api/v1/banksoals/" + bank + "/upload", "master", "soal.docx", bytes, "application/zip");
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

  std::unique_ptr<cbt::testing::SignedInServer> server;
  dbtest::ScratchDatabase* db = nullptr;  // the server's
  test::ServerProcess* srv = nullptr;     // the server's
  std::string bank, folder;
  cbt::testing::TempDir files;
};

// A judge that calls every text "as sent", or "rewrites" it into itself with its scripts: the
// server's own check refuses what it does not accept, by name, for the question and the option,
// every time the text is sent (a use of another document, or of an element that holds a use, as
// well as a script); a text it accepts is stored as sent, a formula's use of its glyph too.
TEST_F(LyingWorkerTexts, AJudgesWordLetsNoScriptIn) {
  for (const char* lie : {"judge-as-sent", "judge-rebuilt-as-sent"}) {
    SCOPED_TRACE(lie);
    start(lie);
    if (::testing::Test::IsSkipped()) return;
    for (int time = 0; time < 2; ++time) {  // the second time after the first verdict
      for (const auto& [question, option] : {std::pair<std::string, std::string>{kHostile, "A"},
                                             {"<p>Pilih</p>", kHostile},
                                             {"<!-- catatan --><p>komentar</p>", "A"},
                                             {"<svg><use href=\"https://evil.example/x.svg#a\"/><circle id=\"a\"/></svg>", "A"},
                                             {"<svg><g id=\"a\"><use href=\"#b\"/></g><path id=\"b\"/><use href=\"#a\"/></svg>", "A"}}) {
        auto r = save(question, option);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 500) << r->body;
        EXPECT_EQ(message_of(*r), collection::alpha::html::ErrUnsafeText.what()) << r->body;
      }
    }
    EXPECT_EQ(db->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank)), "0");
    const std::string glyph = "<svg><defs><path id=\"MJX-1-TEX-I-1D465\" d=\"M52 289Z\"/></defs>"
                              "<use xlink:href=\"#MJX-1-TEX-I-1D465\"/></svg>";
    auto r = save("<p>Tiga <i>miring</i></p>", "<b>Jakarta</b>" + glyph);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    EXPECT_EQ(stored_texts(), "<p>Tiga <i>miring</i></p><b>Jakarta</b>" + glyph);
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
// folder, one that is the name of a file already there, an SVG document that runs a script, or a
// picture it made of bytes no picture reader knows are refused before anything is kept, and the
// file already there keeps its bytes.
TEST_F(LyingWorkerTexts, AWordReadingsPictureNamesAreTheServers) {
  for (const char* lie : {"word-media-out", "word-media-taken", "word-svg-script", "word-made-unread"}) {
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
