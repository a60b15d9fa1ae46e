// Question documents shaped to make a reader's work grow faster than the document, uploaded to the
// real server at once: a page whose KD cell holds 60,000 text tokens is read, each Word package
// whose lists or cells would grow into hundreds of megabytes is read or refused within the
// document's bounds (and nothing of it is stored), and the server answers a plain route all the
// while and keeps no upload folder. Timing belongs to bench/document_growth_bench.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/admin_fixture.hpp"
#include "app/auth_fixture.hpp"
#include "app/document_fixture.hpp"
#include "app/metafile_writers.hpp"
#include "app/zip_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::docx;
namespace fs = std::filesystem;

// Reserves the whole length first, so that even the cell table of over 100 MB is built without
// growing the string again and again.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The list ids run from 1 to numIds and start over: 9 items with 9 ids use each id once, while
// 1,000 items with 1 id all share list 1. numIds must not be zero, as it is the divisor.
std::string listItems(std::size_t n, int numIds) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += item(t("butir"), std::to_string(static_cast<int>(i) % numIds + 1));
  return out;
}

// word/numbering.xml: one abstract list of the given level texts, shared by `nums` w:num.
std::string numbering(const std::vector<std::string>& levelTexts, int nums) {
  // The w:num ids start at 1, as those of listItems do, so nums must be at least the numIds used
  // there for each paragraph to find its list. Level texts go into the XML unescaped and must hold
  // no markup characters.
  std::string out =
      "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:abstractNum w:abstractNumId=\"1\">";
  for (std::size_t l = 0; l < levelTexts.size(); ++l)
    out += "<w:lvl w:ilvl=\"" + std::to_string(l) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/>"
           "<w:lvlText w:val=\"" + levelTexts[l] + "\"/></w:lvl>";
  out += "</w:abstractNum>";
  // Each w:num only refers to the one abstract list, so the file holds the level texts once
  // however many lists share them. A reader that copies them for each list multiplies their size
  // by nums.
  for (int n = 1; n <= nums; ++n)
    out += "<w:num w:numId=\"" + std::to_string(n) + "\"><w:abstractNumId w:val=\"1\"/></w:num>";
  return out + "</w:numbering>";
}

// Each test gets its own server and one fresh matpel. Every bank a test makes hangs off that
// matpel, so TearDown can find all the rows from its id alone.
class DocumentImportBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
    token = srv.head_master();
    ASSERT_FALSE(token.empty()) << srv.process.stderr_text();
    // Set only after the server has started and the login has given a token. Until then matpel is
    // empty, which tells TearDown that there is nothing to delete.
    matpel = util::NewUUID();
    test::run_sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES ('" + matpel + "', '" +
                  matpel.substr(0, 8) + "', 'Bounds', now())");
  }
  void TearDown() override {
    if (matpel.empty()) return;
    // A subquery that is run anew in each statement, so the banksoals rows must outlive all the
    // deletes that use it. That is why children go first: answers before questions, the inner
    // medias before the outer, then the chains, the banks and at last the matpel.
    const std::string banks = "(SELECT id FROM banksoals WHERE matpel_id = '" + matpel + "')";
    test::try_sql("DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id IN " + banks +
                  "); DELETE FROM soals WHERE banksoal_id IN " + banks +
                  "; DELETE FROM medias WHERE parent_id IN (SELECT id FROM medias WHERE parent_id IN " + banks +
                  "); DELETE FROM medias WHERE parent_id IN " + banks + "; DELETE FROM banksoal_chains WHERE banksoal_id IN " +
                  banks + "; DELETE FROM banksoals WHERE matpel_id = '" + matpel + "'; DELETE FROM matpels WHERE id = '" +
                  matpel + "';");
  }

  // Creates the bank through the API as a user would, then reads its id from the database by the
  // unique code. The check is EXPECT because a fatal assertion cannot be used in a function that
  // returns a value.
  std::string newBank() {
    const std::string code = "BND" + util::NewUUID().substr(0, 8);
    auto r = srv.as(token, "POST", "/api/v1/banksoals",
                    R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                        R"(","sequence_type":0,"persen":{"pilihan_ganda_citra":100}})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return test::run_sql("SELECT id FROM banksoals WHERE kode_banksoal = '" + code + "'");
  }
  // Opens a connection of its own on each call, so several threads can upload at once. A failed
  // connection comes back as nullopt for the caller to assert on. The boundary must not occur in
  // the uploaded bytes.
  std::optional<cbt::testing::HttpResponse> upload(const std::string& bank, const std::string& name,
                                                   const std::string& bytes) {
    cbt::testing::HttpClient c("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 300000);
    if (!c.connect()) return std::nullopt;
    const std::string boundary = "b0undary";
    return c.request("POST", "/api/v1/banksoals/" + bank + "/upload",
                     {{"Authorization", "Bearer " + token},
                      {"Content-Type", "multipart/form-data; boundary=" + boundary},
                      {"Connection", "close"}},
                     cbt::testing::multipart_body(boundary, {{"master", name, bytes, "application/zip"}}));
  }
  // Writes to one fixed path and returns the bytes, so each call overwrites the last package. The
  // tests build their packages on the main thread before any upload starts; docxOf works the same
  // way.
  std::string zipOf(const std::vector<cbt::testing::RawEntry>& entries) {
    const std::string path = files / "z.zip";
    cbt::testing::make_zip(path, entries);
    return cbt::testing::read_file(path);
  }
  std::string docxOf(const std::string& body, std::vector<cbt::testing::RawEntry> more = {}) {
    const std::string path = files / "w.docx";
    write_docx(path, body, {}, std::move(more));
    return cbt::testing::read_file(path);
  }
  // The error_code overloads turn a folder that cannot be opened into an end iterator, so a
  // missing folder counts as zero files rather than throwing.
  static std::size_t filesUnder(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  }

  admintest::RealServer srv;
  std::string token, matpel;
  cbt::testing::TempDir files;
};

TEST_F(DocumentImportBounds, GrowingShapesAreReadOrRefusedWhileTheServerServes) {
  const std::string image = "word/media/image1.png";
  // mayRead set to true accepts either outcome, a stored question or a clean refusal; false
  // demands a refusal. What is checked after a refusal is the same for both.
  struct Shape {
    std::string name, file, bytes;
    bool mayRead;         // read within the bounds, or refused
    std::string refusal;  // the refusal's text begins so; "" for any refusal
  };
  // What the shapes could grow into: 500 lists each copying 9 texts of 50 KB make about 220 MB,
  // and 1,000 paragraphs each carrying a 44 KB label make about 43 MB. The last shape has 108 MB
  // divided by the 19 bytes of one empty cell, or some 5.9 million cells.
  const std::vector<Shape> shapes = {
      {"page: a KD cell of 60,000 tokens", "soal.zip",
       zipOf({{"Soal.htm", "<table><tr><td>TS</td><td>ESY</td></tr><tr><td>KD</td><td>" + repeat("x<!---->", 60000) +
                               "</td></tr><tr><td>KJ</td><td></td></tr><tr><td>ABS</td><td></td></tr>"
                               "<tr><td>SOAL</td><td>q</td></tr></table>"}}),
       true, ""},
      {"Word: 9 level texts of 50 KB shared by 500 w:num", "levels.docx",
       docxOf(question("ESY", "", listItems(9, 9)),
              {{"word/numbering.xml", numbering(std::vector<std::string>(9, std::string(50 * 1024, 'x') + "%1"), 500)},
               {image, png()}}),
       true, ""},
      {"Word: one level text of 44 KB and 1,000 list paragraphs", "items.docx",
       docxOf(question("ESY", "", listItems(1000, 1)),
              {{"word/numbering.xml", numbering({std::string(44 * 1024, 'x') + "%1"}, 1)}, {image, png()}}),
       false, ""},
      {"Word: a package of 108 MB of empty cells", "cells.docx",
       docxOf("<w:tbl><w:tr>" + repeat("<w:tc><w:p/></w:tc>", (108u << 20) / 19) + "</w:tr></w:tbl>", {{image, png()}}),
       false, "the document holds too many table cells to read"},
  };
  // Repeated text compresses so well that over 100 MB fits below 1 MiB. This makes sure the test
  // really sends a small file that unpacks into a large one.
  ASSERT_LT(shapes.back().bytes.size(), 1u << 20) << "a small upload";

  std::vector<std::string> banks;
  // One bank for each shape, so the rows counted later can be traced to a single upload.
  for (std::size_t i = 0; i < shapes.size(); ++i) banks.push_back(newBank());
  // Sized before the threads start. Each thread writes only the element of its own index and the
  // main thread reads them after the joins, so no lock is needed.
  std::vector<std::optional<cbt::testing::HttpResponse>> answers(shapes.size());
  // Starts at the full count rather than being raised by each thread; otherwise the polling loop
  // could see zero before the first upload had begun.
  std::atomic<std::size_t> running{shapes.size()};
  std::vector<std::thread> uploads;
  for (std::size_t i = 0; i < shapes.size(); ++i)
    uploads.emplace_back([&, i] {
      answers[i] = upload(banks[i], shapes[i].file, shapes[i].bytes);
      // Lowered only once the answer is in place, whether the upload succeeded or not, so the
      // polling loop ends in either case.
      --running;
    });
  // A plain route answers while the documents are read, however long they take.
  int served = 0;
  // A do loop, so the plain route is asked at least once even if all the uploads finish before the
  // first check.
  do {
    auto r = srv.as(token, "GET", "/api/v1/banksoals-select");
    ASSERT_TRUE(r) << "no answer while documents were read";
    EXPECT_EQ(r->status, 200) << r->body;
    ++served;
  } while (running > 0);
  for (auto& t : uploads) t.join();
  EXPECT_GE(served, 1);

  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& s = shapes[i];
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(answers[i]) << "no answer";
    const auto& r = *answers[i];
    const std::string stored = test::run_sql("SELECT count(*) FROM soals WHERE banksoal_id = '" + banks[i] + "'");
    // A document that was read must have stored exactly its one question. The refusal checks below
    // do not apply to it.
    if (r.status == 200) {
      EXPECT_TRUE(s.mayRead) << r.body;
      EXPECT_EQ(stored, "1");
      continue;
    }
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(cbt::authtest::code_of(r), "01");
    const std::string message = cbt::authtest::message_of(r);
    // rfind with position 0 tests whether the message starts with the refusal. An empty refusal
    // matches any message, so those shapes only need the status and the code.
    EXPECT_EQ(message.rfind(s.refusal, 0), 0u) << message;
    EXPECT_EQ(stored, "0");
    // Stored files sit two levels down: a medias row under the bank stands for its folder, and the
    // files are the children of that row. A refusal must leave no children.
    EXPECT_EQ(test::run_sql("SELECT count(*) FROM medias WHERE parent_id = (SELECT id FROM medias WHERE parent_id = '" +
                            banks[i] + "')"),
              "0");
  }
  EXPECT_EQ(filesUnder(srv.process.tmp_path()), 0u) << "no upload is left behind";
  // Index 3 is the package of empty cells, the shape that must be refused with a known message.
  // The name of its bank's medias row is the folder looked up under the storage path.
  EXPECT_EQ(filesUnder(srv.process.storage_path() + "/" +
                       test::run_sql("SELECT name FROM medias WHERE parent_id = '" + banks[3] + "'")),
            0u)
      << "a refused document stores no image";
}

// A workbook of some 39 KB that unpacks into one shared string of 160 characters shown in 600,000
// cells: rows of about 96 MB, were they built.
std::string sharedStringWorkbook(const std::string& path) {
  // Each cell holds only the index 0 into the shared strings, so the sheet stays small when packed
  // while every cell stands for the full 160 characters. 6,000 rows of 100 cells give the 600,000.
  std::string sheet = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  const std::string row = "<row>" + repeat("<c t=\"s\"><v>0</v></c>", 100) + "</row>";
  sheet += repeat(row, 6000) + "</sheetData></worksheet>";
  const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The parts are tied together by relationship ids: rId1 in the workbook must match the
  // worksheet's entry in the rels part, and the shared strings are found through the entry rId2.
  cbt::testing::make_zip(
      path, {{"xl/workbook.xml",
              "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" + ns +
                  "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" Type=\"" + ns + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
              "<Relationship Id=\"rId2\" Type=\"" + ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
             {"xl/sharedStrings.xml", "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>" +
                                          std::string(160, 'k') + "</t></si></sst>"},
             {"xl/worksheets/sheet1.xml", sheet}});
  return cbt::testing::read_file(path);
}

// Small uploads that would make the server hold far more than their size: each is refused by the
// bound of what its answer may hold, in the worker, before the server receives the records; three
// at once leave the server's memory where it was.
TEST_F(DocumentImportBounds, WhatAnAnswerHoldsIsBoundByTheUpload) {
  const std::string refusal = "the document makes more records than its size allows";
  const std::string book = sharedStringWorkbook(files / "bomb.xlsx");
  ASSERT_LT(book.size(), 64u << 10);
  // An otherwise valid page whose question text alone is 6 MiB of one letter, so it is the amount
  // of text that gets it refused and not its form.
  const std::string page =
      zipOf({{"Soal.htm", "<table><tr><td>TS</td><td>ESY</td></tr><tr><td>KD</td><td></td></tr><tr><td>KJ</td><td></td>"
                          "</tr><tr><td>ABS</td><td></td></tr><tr><td>SOAL</td><td>" +
                              std::string(6u << 20, 'x') + "</td></tr></table>"}});
  ASSERT_LT(page.size(), 64u << 10);

  // Sends the workbook to the matpel import, a different route from the bank upload. The first
  // return names the optional type in full because both returns of a lambda must deduce the same
  // type, which a bare nullopt would not.
  auto sheetUpload = [&] {
    cbt::testing::HttpClient c("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 300000);
    if (!c.connect()) return std::optional<cbt::testing::HttpResponse>();
    const std::string boundary = "b0undary";
    return c.request("POST", "/api/v1/matpels-master",
                     {{"Authorization", "Bearer " + token},
                      {"Content-Type", "multipart/form-data; boundary=" + boundary},
                      {"Connection", "close"}},
                     cbt::testing::multipart_body(boundary, {{"master", "matpel.xlsx", book, ""}}));
  };
  const std::string bank = newBank();
  // Taken after the bank has been made, so the server has already handled a login and a request
  // and that first growth is not counted against the uploads.
  const long rssBefore = cbt::testing::rss_kb(srv.process.pid());
  // Elements 0 to 2 are for the workbooks and 3 is for the page; the trace label below relies on
  // this order.
  std::vector<std::optional<cbt::testing::HttpResponse>> answers(4);
  {
    std::vector<std::thread> t;
    for (int i = 0; i < 3; ++i) t.emplace_back([&, i] { answers[i] = sheetUpload(); });
    t.emplace_back([&] { answers[3] = upload(bank, "soal.zip", page); });
    for (auto& one : t) one.join();
  }
  const long rssAfter = cbt::testing::rss_kb(srv.process.pid());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i < 3 ? "workbook" : "page");
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->status, 500) << answers[i]->body;
    const std::string message = cbt::authtest::message_of(*answers[i]);
    EXPECT_EQ(message.rfind(refusal, 0), 0u) << message;
  }
  // The workbook's only string is a run of the letter k, so any matpel stored from it would show
  // up under this pattern.
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM matpels WHERE kode_mapel LIKE 'kkk%' OR nama LIKE 'kkk%'"), "0");
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM soals WHERE banksoal_id = '" + bank + "'"), "0");
  // Without a real first reading the difference below would mean nothing.
  ASSERT_GT(rssBefore, 0);
  // The limit is 96 MiB. The rows of one workbook come to about 92 MiB of text, so three of them
  // held in the server at once would go far past it.
  EXPECT_LT(rssAfter - rssBefore, 96 * 1024) << "KiB the server grew by";
  EXPECT_EQ(filesUnder(srv.process.tmp_path()), 0u) << "no upload is left behind";
}

// Pictures built to hold a reader: a 262-byte WMF (an equation's picture) whose bitmap header
// makes libwmf loop until a worker's CPU limit, and a 248-byte EMF whose description makes
// libemf2svg read past it. Two packages of each sent at once (as many as there are workers) are
// answered within seconds, each leaving out and naming the question that holds the picture; the
// workers then read the next document, whose labelled drawing is stored.
TEST_F(DocumentImportBounds, AMetafileBuiltToHoldAWorkerIsRefusedAtOnce) {
  // The picture is reached through rId2, the same id that package() gives to the media file, so
  // the WMF is read as the picture of the equation object.
  const std::string object =
      "<w:r><w:object><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" style=\"width:20pt;height:10pt\"><v:imagedata "
      "r:id=\"rId2\"/></v:shape><o:OLEObject xmlns:o=\"urn:schemas-microsoft-com:office:office\" Type=\"Embed\" "
      "ProgID=\"Equation.3\" r:id=\"rId8\"/></w:object></w:r>";
  // Builds two questions, a plain one and one with the picture in the middle of its text. The
  // refusal must therefore name table 2, and the first question must still be stored.
  auto package = [&](const std::string& held, const std::string& name, const std::string& bytes) {
    const std::string path = files / "m.docx";
    write_docx(path,
               question("PG", "A", p(t("Berapa 2 + 2?")), {{"A", "4"}, {"B", "5"}}) +
                   question("PG", "A", p(t("Akar ") + held + t(" adalah")), {{"A", "x"}, {"B", "y"}}),
               {{"rId2", "media/" + name}}, {{"word/media/" + name, bytes}});
    return cbt::testing::read_file(path);
  };
  const std::string wmf = cbt::testing::metafile::wmf_holding_a_worker();
  const std::string emf = cbt::testing::metafile::emf_reading_past_its_end();
  // Pins the sizes of both built files, so a change in their writers is noticed here before the
  // uploads are judged.
  ASSERT_EQ(wmf.size(), 262u);
  ASSERT_EQ(emf.size(), 248u);
  // An empty reason means the same as the entry before it, so the first entry must have one and
  // each pair must stay together.
  const struct {
    std::string bytes, reason;
  } uploads[] = {
      {package(object, "image2.wmf", wmf),
       "the question text holds a WMF picture: record 10 (0x0F43) holds a bitmap whose header size is no bitmap "
       "header's, which the import cannot show; the table was not stored"},
      {package(object, "image2.wmf", wmf), ""},
      {package(picture("rId2"), "image2.emf", emf),
       "the question text holds an EMF picture: its description lies outside its header, which the import cannot "
       "show; the table was not stored"},
      {package(picture("rId2"), "image2.emf", emf), ""},
  };
  std::vector<std::string> banks;
  for (std::size_t i = 0; i < std::size(uploads); ++i) banks.push_back(newBank());
  std::vector<std::optional<cbt::testing::HttpResponse>> answers(std::size(uploads));
  // Started after the packages and banks are ready, so that only the uploads are timed.
  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(uploads); ++i)
      threads.emplace_back([&, i] { answers[i] = upload(banks[i], "soal.docx", uploads[i].bytes); });
    for (auto& one : threads) one.join();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(10)) << "every upload answered";
  for (std::size_t i = 0; i < std::size(uploads); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->status, 200) << answers[i]->body;
    // Entries 1 and 3 take their reason from entries 0 and 2.
    const std::string reason = uploads[i].reason.empty() ? uploads[i - 1].reason : uploads[i].reason;
    // The upload as a whole succeeds and the refused question is reported in the body. The text is
    // matched as a piece of raw JSON, so the order of the table, type and reason keys matters.
    EXPECT_NE(answers[i]->body.find("\"table\":2,\"type\":\"PG\",\"reason\":\"" + reason + "\""), std::string::npos)
        << answers[i]->body;
    EXPECT_EQ(test::run_sql("SELECT count(*) FROM soals WHERE banksoal_id = '" + banks[i] + "'"), "1");
  }
  // the workers read what comes next: a drawing with a label, both questions stored
  const std::string next = newBank();
  // The same package with a drawing that can be shown. No reason in the body and two stored
  // questions mean that the picture's question was kept this time, and that the workers still
  // serve after the refusals.
  auto r = upload(next, "soal.docx",
                  package(picture("rId2"), "image2.emf", cbt::testing::metafile::emf_text("Segitiga ABC")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.find("reason"), std::string::npos) << r->body;
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM soals WHERE banksoal_id = '" + next + "'"), "2");
}

}  // namespace
