// Question texts that end or stall a process reading them, sent to the real server binary over
// every road that stores or reads one: the question editor, an HTML page import, a bank duplicate,
// a master and a bank restore of rows stored earlier, and the readiness check of a schedule. The
// texts are read in the parse workers: the request that carried one gets its refusal, the server
// goes on answering, and no upload folder is left behind. Then texts at the tag bound, a comment
// inside noscript, and the shapes whose tree grows by the square of the text.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/handler.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "collection/alpha/format_hot.hpp"
#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using cbt::testing::HttpResponse;

// Texts on which gumbo 0.10.1 fails an assertion and aborts: svg and math elements named like
// HTML ones inside a table, a head or an html element. The judge reads a text as the content of a
// div, where each of them aborts; the image-source scan reads it as a whole page, where those
// inside a table do.
struct Aborting {
  std::string text;
  bool asPage;  // aborts read as a whole page too
};
const std::vector<Aborting> kAbortingTexts = {
    {"<table><svg><select><desc><select></select></desc></select></svg></table>", true},
    {"<table><svg><td><desc><select></table>", true},
    {"<table><svg><th><foreignObject><select></table>", true},
    {"<svg><head><foreignObject><mtext><table></table></head>", false},
    {"<svg><html><desc><select><select></body>", false},
    {"<table><math><select><mtext><select><tr></tr></table>", true},
};
const std::vector<std::string> kAborting = [] {
  std::vector<std::string> out;
  for (const auto& a : kAbortingTexts) out.push_back(a.text);
  return out;
}();

constexpr const char* kUnreadable = "the text could not be read as HTML";
constexpr const char* kTooManyTags = "the text holds more than 10,000 tags, more than a question text may hold";

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
std::string jq(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

boost::json::value body_of(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value(nullptr) : v;
}
std::string field(const HttpResponse& r, const char* key) {
  const auto v = body_of(r);
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

std::string text_of(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : "?"; }

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The real server on a database of its own, seeded, with a signed-in head master, a subject and
// a bank of questions made through the routes.
class HostileTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    db = std::make_unique<dbtest::ScratchDatabase>("cbt_hostile", true);
    srv = std::make_unique<test::ServerProcess>();
    srv->set("DB_NAME", db->name());
    srv->set("PARSE_WORKERS", "2");
    ASSERT_TRUE(srv->start()) << srv->stderr_text();

    admin = util::NewUUID();
    const std::string email = dbtest::uniq("kepala") + "@sekolah.test";
    db->sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES (" + q(admin) +
            ", 'Kepala', " + q(email) + ", " + q(util::HashPassword("rahasia-123", 4)) + ", 'EVIL', now())");
    auto r = call("POST", "/api/v1/token/generate",
                  R"({"email":)" + jq(email) + R"(,"password":"rahasia-123"})", /*signed=*/false);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    token = std::string(body_of(*r).at("data").at("token").as_string());

    matpel = util::NewUUID();
    db->sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + q(matpel) + ", 'SENI', 'Seni', now())");
    bank = new_bank();
  }

  std::string new_bank() {
    const std::string code = dbtest::uniq("HOST");
    auto r = call("POST", "/api/v1/banksoals",
                  R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                      R"(","sequence_type":0,"persen":{"pilihan_ganda":100}})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return db->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + q(code));
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {},
                                   bool signed_in = true) {
    cbt::testing::HeaderList h;
    if (signed_in) h.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    h.push_back({"Connection", "close"});
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 60000);
    return client.request(method, target, h, body);
  }
  std::optional<HttpResponse> upload(const std::string& target, const std::string& filename, const std::string& bytes) {
    const std::string boundary = "----hostile-boundary";
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 60000);
    return client.request("POST", target,
                          {{"Authorization", "Bearer " + token},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Connection", "close"}},
                          cbt::testing::multipart_body(boundary, {{"master", filename, bytes, "application/zip"}}));
  }

  // A question of type 1 stored directly, as an older server stored it, with one option row.
  std::string stored_question(const std::string& bankId, const std::string& text, const std::string& option = "A") {
    const std::string id = util::NewUUID();
    db->sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES (" + q(id) + ", " +
            q(bankId) + ", 1, " + q(text) + ", clock_timestamp())");
    db->sql("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
            q(util::NewUUID()) + ", " + q(id) + ", " + q(option) + ", true, 'A', clock_timestamp())");
    return id;
  }
  std::string count(const std::string& sql) { return db->sql(sql); }
  std::string questions_of(const std::string& bankId) {
    return count("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bankId));
  }

  // The server still answers a plain route, and no request left its upload folder.
  void still_serving(const std::string& after) {
    auto r = call("GET", "/api/v1/banksoals-select");
    ASSERT_TRUE(r) << "no answer after " << after;
    EXPECT_EQ(r->status, 200) << after;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(srv->tmp_path())) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << after << ": " << (left.empty() ? "" : left.front());
    // Two places: at least their two fresh workers (a lost one's replacement is started by the
    // pool's reaper, beside the answer), at most the places, as many fresh ones and twice as many
    // kept for their senders.
    Children c = children();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         c.live.size() < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::yield();
      c = children();
    }
    EXPECT_GE(c.live.size(), 2u) << after << ": the parse workers";
    EXPECT_LE(c.live.size(), 8u) << after << ": the parse workers";
    EXPECT_EQ(c.zombies, 0) << after;
  }
  // The server's child processes (its parse workers) by state: a worker lost on a job is reaped
  // before the request that met it is answered, and replaced by a fresh one the pool starts.
  struct Children {
    std::set<int> live;
    int zombies = 0;
  };
  Children children() {
    Children out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = cbt::testing::read_file(e.path().string() + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != srv->pid()) continue;
      if (state == 'Z') {
        ++out.zombies;
      } else {
        out.live.insert(std::stoi(name));
      }
    }
    return out;
  }
  std::set<int> workers() { return children().live; }
  // Whether a worker of `before` is gone (and, as still_serving checks, replaced).
  static bool replaced(const std::set<int>& before, const std::set<int>& now) {
    for (int pid : before)
      if (!now.count(pid)) return true;
    return false;
  }
  // The archive under the storage folder whose name holds `kind` ("data-master", "-banksoal-").
  std::string archive_of(const std::string& kind) {
    std::string found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(srv->storage_path()))
      if (e.path().string().ends_with(".qorv.zip") && e.path().filename().string().find(kind) != std::string::npos)
        found = e.path().string();
    return found;
  }

  std::unique_ptr<dbtest::ScratchDatabase> db;
  std::unique_ptr<test::ServerProcess> srv;
  std::string admin, token, matpel, bank;
};

// The editor answers the refusal: a groups question's text, a multiple-choice option.
TEST_F(HostileTexts, TheEditorRefusesATextTheWorkerCouldNotRead) {
  for (const auto& text : kAborting) {
    SCOPED_TRACE(text);
    const auto lost = workers();
    const std::string groups =
        R"({"tipe_soal":13,"tipe_soal_13":{"answer_id":")" + util::NewUUID() + R"(","question":)" + jq(text) +
        R"(,"header":[{"id":"","text":"buah"},{"id":"","text":"sayur"}],"matrix":[[{"id":")" + util::NewUUID() +
        R"(","text":"apel"}],[{"id":")" + util::NewUUID() + R"(","text":"wortel"}]]}})";
    const std::string choice = R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>Pilih</p>","options":[{"id":")" +
                               util::NewUUID() + R"(","is_correct":true,"literal":)" + jq(text) + R"(},{"id":")" +
                               util::NewUUID() + R"(","is_correct":false,"literal":"B"}]}})";
    for (const auto& form : {groups, choice}) {
      auto r = call("POST", "/api/v1/soals?banksoal_id=" + bank, form);
      ASSERT_TRUE(r) << "no answer";
      EXPECT_EQ(r->status, 500) << r->body;
      EXPECT_EQ(field(*r, "message"), kUnreadable) << r->body;
      still_serving("the editor");
    }
    EXPECT_TRUE(replaced(lost, workers())) << "the text no longer ends the reader: it tests nothing";
  }
  EXPECT_EQ(questions_of(bank), "0");
  // and an ordinary question is stored as sent after them
  auto r = call("POST", "/api/v1/soals?banksoal_id=" + bank,
                R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>Ibu kota?</p>","options":[{"id":")" +
                    util::NewUUID() + R"(","is_correct":true,"literal":"<b>Jakarta</b>"}]}})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  EXPECT_EQ(count("SELECT pertanyaan FROM soals WHERE banksoal_id = " + q(bank)), "<p>Ibu kota?</p>");
}

// An HTML page import: the table whose question cell (or option) holds the text is not stored and
// is reported; the others are; a page of which nothing could be stored is refused.
TEST_F(HostileTexts, AnImportLeavesOutTheTablesWhoseTextsCouldNotBeRead) {
  auto table = [](const std::string& question, const std::string& option) {
    std::string t = "<table>";
    const std::pair<std::string, std::string> rows[] = {
        {"TS", "PG"}, {"KD", ""}, {"KJ", "A"}, {"ABS", ""}, {"SOAL", question}, {"A", option}, {"B", "lain"}};
    for (const auto& [key, cell] : rows) t += "<tr><td>" + key + "</td><td>" + cell + "</td></tr>";
    return t + "</table>";
  };
  cbt::testing::TempDir files;
  auto zip_of = [&](const std::string& page) {
    cbt::testing::make_zip(files / "soal.zip", {{"Soal.htm", "<html><body>" + page + "</body></html>"}});
    return cbt::testing::read_file(files / "soal.zip");
  };
  for (const auto& text : kAborting) {
    SCOPED_TRACE(text);
    const auto lost = workers();
    const std::string before = questions_of(bank);
    auto r = upload("/api/v1/banksoals/" + bank + "/upload", "soal.zip",
                    zip_of(table("<p>Ibu kota?</p>", "Jakarta") + table(text, "x") + table("<p>Pilih</p>", text)));
    ASSERT_TRUE(r) << "no answer";
    ASSERT_EQ(r->status, 200) << r->body;
    const auto answer = body_of(*r);
    ASSERT_TRUE(answer.at("data").is_array()) << r->body;
    // (the rows the page reader found in the second table, cut at its cell's end tags, are written
    // again into the subset stored texts keep to; the table is not stored either way)
    boost::json::array data;
    for (const auto& e : answer.at("data").as_array())
      if (text_of(e.at("reason")).find("stored as written again") == std::string::npos) data.push_back(e);
    ASSERT_EQ(data.size(), 2u) << r->body;
    EXPECT_EQ(data.at(0).at("table"), 2);
    EXPECT_EQ(text_of(data.at(0).at("reason")), std::string("question text: ") + kUnreadable + "; the table was not stored");
    // (the page reader may not find the option of a cell holding a table of its own; the table is
    // not stored either way)
    EXPECT_EQ(data.at(1).at("table"), 3);
    const std::string third = text_of(data.at(1).at("reason"));
    if (third.find(kUnreadable) != std::string::npos) {
      EXPECT_EQ(third, std::string("answer row 1: ") + kUnreadable + "; the table was not stored");
    }
    EXPECT_EQ(std::stoi(questions_of(bank)), std::stoi(before) + 1);
    EXPECT_TRUE(replaced(lost, workers())) << "the text no longer ends the reader: it tests nothing";
    still_serving("the import");

    r = upload("/api/v1/banksoals/" + bank + "/upload", "soal.zip", zip_of(table(text, "x")));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(field(*r, "message"), kUnreadable) << r->body;
    still_serving("the refused import");
  }
  EXPECT_EQ(count("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank) + " AND pertanyaan <> '<p>Ibu kota?</p>'"),
            "0");
}

// Rows stored earlier, copied: the questions whose texts could not be read are left out and
// listed; the others are copied.
TEST_F(HostileTexts, ADuplicateLeavesOutTheQuestionsWhoseTextsCouldNotBeRead) {
  stored_question(bank, "<p>Ibu kota?</p>", "Jakarta");
  std::vector<std::string> refused;
  for (const auto& text : kAborting) refused.push_back(stored_question(bank, text));
  const std::string byOption = stored_question(bank, "<p>Pilih</p>", kAborting[0]);
  const auto lost = workers();

  auto r = call("POST", "/api/v1/banksoals/" + bank + "/duplicate");
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body;
  const auto data = body_of(*r).at("data");
  ASSERT_TRUE(data.is_array()) << r->body;
  ASSERT_EQ(data.as_array().size(), kAborting.size() + 1) << r->body;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(text_of(data.at(i).at("soal_id")), refused[i]);
    EXPECT_EQ(text_of(data.at(i).at("text")), "pertanyaan");
    EXPECT_EQ(data.at(i).at("stored"), false);
    EXPECT_EQ(text_of(data.at(i).at("reason")), kUnreadable);
  }
  EXPECT_EQ(text_of(data.at(refused.size()).at("soal_id")), byOption);
  EXPECT_EQ(text_of(data.at(refused.size()).at("text")), "text_jawaban");
  EXPECT_TRUE(replaced(lost, workers()));
  still_serving("the duplicate");

  const std::string copy = count("SELECT id FROM banksoals WHERE id <> " + q(bank) + " AND author = " + q(admin));
  EXPECT_EQ(count("SELECT string_agg(pertanyaan, '|') FROM soals WHERE banksoal_id = " + q(copy)), "<p>Ibu kota?</p>");
  EXPECT_EQ(count("SELECT string_agg(j.text_jawaban, '|') FROM jawaban_soals j JOIN soals s ON s.id = j.soal_id "
                  "WHERE s.banksoal_id = " + q(copy)),
            "Jakarta");
  EXPECT_EQ(questions_of(bank), std::to_string(kAborting.size() + 2)) << "the source is left as it was";
}

// A master restore and a bank restore of archives that hold such rows: the rest is restored, the
// questions whose texts could not be read are left out and listed.
TEST_F(HostileTexts, ARestoreLeavesOutTheQuestionsWhoseTextsCouldNotBeRead) {
  const std::string good = stored_question(bank, "<p>Ibu kota?</p>", "Jakarta");
  for (const auto& text : kAborting) stored_question(bank, text);

  auto r = call("GET", "/api/v1/backup-generate");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string master = archive_of("data-master");
  ASSERT_FALSE(master.empty());
  db->sql("DELETE FROM jawaban_soals; DELETE FROM soals;");

  auto lost = workers();
  r = upload("/api/v1/backups", "master.qorv.zip", cbt::testing::read_file(master));
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_of(*r).at("data").at("caches_rebuilt"), true) << r->body;
  auto data = body_of(*r).at("data").at("texts");
  ASSERT_TRUE(data.is_array()) << r->body;
  EXPECT_EQ(data.as_array().size(), kAborting.size()) << r->body;
  for (const auto& t : data.as_array()) {
    EXPECT_EQ(t.at("stored"), false);
    EXPECT_EQ(t.at("reason"), kUnreadable);
  }
  EXPECT_EQ(count("SELECT string_agg(id, '|') FROM soals"), good);
  EXPECT_EQ(count("SELECT count(*) FROM jawaban_soals"), "1");
  EXPECT_TRUE(replaced(lost, workers()));
  still_serving("the master restore");

  // the bank's own archive, made before the restore took the rows out, restored as a new bank
  for (const auto& text : kAborting) stored_question(bank, text);
  r = call("GET", "/api/v1/banksoals/" + bank + "/backup");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string own = archive_of("-banksoal-");
  ASSERT_FALSE(own.empty());
  lost = workers();
  r = upload("/api/v1/banksoals-restore", "bank.qorv.zip", cbt::testing::read_file(own));
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body;
  data = body_of(*r).at("data");
  ASSERT_TRUE(data.is_array()) << r->body;
  EXPECT_EQ(data.as_array().size(), kAborting.size()) << r->body;
  EXPECT_TRUE(replaced(lost, workers()));
  still_serving("the bank restore");
}

// The readiness check reads the image sources of the schedule's questions: a text the worker
// could not read refuses the check, naming the question.
TEST_F(HostileTexts, TheReadinessCheckRefusesATextTheWorkerCouldNotRead) {
  auto schedule = [&](const std::string& bankId) {
    const std::string id = util::NewUUID();
    db->sql("INSERT INTO jadwals (id, banksoal_id, alias, created_by, created_at) VALUES (" + q(id) + ", " +
            q("[\"" + bankId + "\"]") + ", 'Ujian', " + q(admin) + ", now())");
    return id;
  };
  stored_question(bank, "<p>Ibu kota? <img src=\"{{.BaseURL}}/wormhole/media/a.png\"></p>");
  auto r = call("GET", "/api/v1/jadwals/" + schedule(bank) + "/check-readiness");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  EXPECT_EQ(body_of(*r).at("data").at("total_broken_image"), 1) << r->body;

  for (const auto& [text, asPage] : kAbortingTexts) {
    SCOPED_TRACE(text);
    const auto lost = workers();
    const std::string other = new_bank();
    const std::string soal = stored_question(other, text);
    r = call("GET", "/api/v1/jadwals/" + schedule(other) + "/check-readiness");
    ASSERT_TRUE(r) << "no answer";
    if (asPage) {
      EXPECT_EQ(r->status, 500) << r->body;
      EXPECT_EQ(field(*r, "message"), std::string(kUnreadable) + ": soal " + soal) << r->body;
      EXPECT_TRUE(replaced(lost, workers()));
    } else {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_FALSE(replaced(lost, workers())) << "a worker ended on a text it read";
    }
    still_serving("the readiness check");
  }
}

// The tag bound is a refusal, below it a text is stored as it came: a plot of points, a long
// table, and a text that begins with a comment inside noscript (less the noscript, which no stored
// text keeps). The editor stores its own normal form of what it was sent (every token written
// again, table cells styled), and the judge leaves that as it is; a copy of rows stored earlier
// keeps them byte for byte.
TEST_F(HostileTexts, TextsNearTheTagBoundAreStoredAsTheyCameOrRefused) {
  auto plot = [](std::size_t points) {
    std::string svg = "<p>Perhatikan grafik berikut.</p><svg viewBox=\"0 0 1000 1000\">";
    for (std::size_t i = 0; i < points; ++i)
      svg += "<circle cx=\"" + std::to_string(i % 997) + "\" cy=\"" + std::to_string(i * 7 % 991) + "\" r=\"2\"/>";
    return svg + "</svg>";
  };
  std::string rows = "<table border=\"1\">";
  for (int i = 0; i < 2100; ++i) rows += "<tr><td>" + std::to_string(i) + "</td><td>nilai</td></tr>";
  rows += "</table>";
  const std::string paragraphs =
      repeat("<p>Perhatikan <b>gambar</b> <i>berikut</i> ini dengan <u>teliti</u>.</p>", 120);
  struct Case {
    std::string name, text;
    bool stored;
    std::string kept;  // what is stored when not the text itself
  };
  // (a noscript is no part of the subset stored texts keep to: it is written out)
  const Case cases[] = {
      {"9,900 points", plot(9900), true, ""},
      {"2,100 rows", rows, true, ""},
      {"a comment inside noscript", "<noscript><!-- catatan --></noscript>" + paragraphs, true, paragraphs},
      {"10,050 points", plot(10050), false, ""},
  };
  const std::string source = new_bank();
  std::vector<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = util::NewUUID();
    auto r = call("POST", "/api/v1/soals?banksoal_id=" + bank,
                  R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(c.text) + R"(,"options":[{"id":")" + id +
                      R"(","is_correct":true,"literal":"A"}]}})");
    ASSERT_TRUE(r) << "no answer";
    if (c.stored) {
      ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
      EXPECT_EQ(field(*r, "code"), "00");
      const std::string want = collection::alpha::FormatHot(c.kept.empty() ? c.text : c.kept);
      const std::string got = count("SELECT pertanyaan FROM soals WHERE id = (SELECT soal_id FROM jawaban_soals "
                                    "WHERE id = " + q(id) + ")");
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << got.substr(0, 300);
    } else {
      EXPECT_EQ(r->status, 500) << r->body.substr(0, 300);
      EXPECT_EQ(field(*r, "message"), kTooManyTags);
      EXPECT_EQ(count("SELECT count(*) FROM jawaban_soals WHERE id = " + q(id)), "0");
    }
    stored.push_back(stored_question(source, c.text));
  }

  auto r = call("POST", "/api/v1/banksoals/" + source + "/duplicate");
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  const auto data = body_of(*r).at("data");
  ASSERT_TRUE(data.is_array()) << r->body.substr(0, 300);
  // the noscript's text listed as written again, the text past the bound as refused
  ASSERT_EQ(data.as_array().size(), 2u) << r->body.substr(0, 300);
  EXPECT_EQ(text_of(data.at(0).at("soal_id")), stored[2]);
  EXPECT_EQ(data.at(0).at("stored"), true);
  EXPECT_EQ(text_of(data.at(1).at("soal_id")), stored.back());
  EXPECT_EQ(data.at(1).at("stored"), false);
  EXPECT_EQ(text_of(data.at(1).at("reason")), kTooManyTags);
  const std::string copy = count("SELECT id FROM banksoals WHERE id NOT IN (" + q(bank) + ", " + q(source) +
                                 ") AND author = " + q(admin));
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(count("SELECT count(*) FROM soals WHERE banksoal_id = " + q(copy) + " AND pertanyaan = " +
                    q(cases[i].kept.empty() ? cases[i].text : cases[i].kept)),
              "1");
  }
  EXPECT_EQ(questions_of(copy), std::to_string(std::size(cases) - 1));
}

// The shapes whose tree grows by the square of the text are refused by name before a tree is
// built, in a fraction of what building it took; held at the bounds they are stored as sent, and
// eight saves of such a text at once leave a plain route answering.
TEST_F(HostileTexts, TextsThatGrowInTheTreeAreBoundedByTheWorkersLimits) {
  auto reopened = [](std::size_t k, std::size_t paragraphs) {
    std::string out = "<p>";
    for (std::size_t i = 0; i < k; ++i) out += "<b class=\"c" + std::to_string(i) + "\">";
    return out + repeat("<p>x", paragraphs);
  };
  auto attributes = [](std::size_t n, std::size_t tags) {
    std::string tag = "<p";
    for (std::size_t i = 0; i < n; ++i) tag += " data-a" + std::to_string(i) + "=\"1\"";
    return repeat(tag + ">x</p>", tags);
  };
  const std::string atTheBound = reopened(32, 4000);

  auto save = [&](const std::string& text) {
    return call("POST", "/api/v1/soals?banksoal_id=" + bank,
                R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(text) + R"(,"options":[{"id":")" +
                    util::NewUUID() + R"(","is_correct":true,"literal":"A"}]}})");
  };
  // stored as sent, or refused for the workers' being busy or the deadline: never anything else
  auto boundedAnswer = [](const std::optional<HttpResponse>& r) -> ::testing::AssertionResult {
    if (!r) return ::testing::AssertionFailure() << "no answer";
    if (r->status == 200 && field(*r, "code") == "00") return ::testing::AssertionSuccess();
    if (r->status == 503 && r->header("Retry-After")) return ::testing::AssertionSuccess();
    if (r->status == 500 && field(*r, "message") == "context deadline exceeded") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r->status << " " << r->body.substr(0, 300);
  };
  struct Case {
    std::string name, text;
    const char* refusal;  // null: stored as sent
  };
  const Case cases[] = {
      {"1,200 formatting elements re-opened", reopened(1200, 1200),
       "the text holds more than 32 formatting elements open at once, more than a question text may hold"},
      {"one tag of 40,000 attributes", attributes(40000, 1),
       "the text holds a tag of more than 100 attributes, more than a question text may hold"},
      {"32 formatting elements re-opened in 4,000 paragraphs", atTheBound, nullptr},
      {"500 tags of 100 attributes", attributes(100, 500), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = save(c.text);
    ASSERT_TRUE(r) << "no answer";
    if (c.refusal) {
      EXPECT_EQ(r->status, 500) << r->body.substr(0, 300);
      EXPECT_EQ(field(*r, "message"), c.refusal);
      continue;
    }
    EXPECT_TRUE(boundedAnswer(r));
    if (r->status == 200) {
      EXPECT_EQ(count("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank) + " AND pertanyaan = " + q(c.text)),
                "1");
    }
  }
  still_serving("the shapes");

  constexpr int kSavers = 8;
  std::atomic<int> done{0};
  std::vector<std::optional<HttpResponse>> answers(kSavers);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i)
    savers.emplace_back([&, i] {
      answers[i] = save(atTheBound);
      ++done;
    });
  int served = 0, servedMeanwhile = 0;
  while (done.load() < kSavers) {
    auto r = call("GET", "/api/v1/banksoals-select");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer while the saves run");
    if (!r) break;
    ++served;
    if (done.load() < kSavers) ++servedMeanwhile;
  }
  for (auto& t : savers) t.join();
  for (const auto& a : answers) EXPECT_TRUE(boundedAnswer(a));
  EXPECT_GT(servedMeanwhile, 0) << served;
  still_serving("eight saves at once");
}

// A bulk path over texts that each cost a worker its CPU allowance: each such text is refused
// once by its limit (never read again at the full allowance), the duplicate ends within its
// deadline with them listed, and the other questions are copied.
TEST_F(HostileTexts, ADuplicateOfSlowTextsEndsInTimeListingThem) {
  std::string slow = "<p";
  for (int i = 0; i < 80000; ++i) slow += " a" + std::to_string(i) + "=\"1\"";
  slow += ">x</p>";
  constexpr int kPlain = 300;
  std::string values;
  for (int i = 0; i < kPlain; ++i)
    values += std::string(i ? "," : "") + "(" + q(util::NewUUID()) + ", " + q(bank) + ", 1, '<p>Soal " + std::to_string(i) +
              " <b>tebal</b></p>', clock_timestamp())";
  db->sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES " + values);
  std::set<std::string> slowIds;
  for (int i = 0; i < 3; ++i) slowIds.insert(stored_question(bank, slow + std::to_string(i)));

  auto r = call("POST", "/api/v1/banksoals/" + bank + "/duplicate");
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 500);
  // By the route's deadline, counted as the server counts it (from the request's arrival), with
  // room for answering on a busy machine.
  const auto took = srv->logged_latency("POST", "/api/v1/banksoals/" + bank + "/duplicate");
  ASSERT_TRUE(took);
  EXPECT_LT(*took, api::Spec{}.timeout + std::chrono::seconds(5)) << "past the route's deadline";
  const auto data = body_of(*r).at("data");
  ASSERT_TRUE(data.is_array()) << r->body.substr(0, 500);
  std::set<std::string> listed;
  for (const auto& row : data.as_array()) {
    EXPECT_EQ(row.at("stored"), false);
    const std::string reason = text_of(row.at("reason"));
    // the judge's attribute bound now refuses this shape before the tree builder sees it
    EXPECT_TRUE(reason == kUnreadable || reason == "the text could not be read within the request's time" ||
                reason == "the text holds a tag of more than 100 attributes, more than a question text may hold")
        << reason;
    listed.insert(text_of(row.at("soal_id")));
  }
  for (const auto& id : slowIds) EXPECT_TRUE(listed.count(id)) << id << " not listed";
  const std::string copy = count("SELECT id FROM banksoals WHERE id <> " + q(bank) + " AND author = " + q(admin));
  // every question not listed is copied
  EXPECT_EQ(questions_of(copy), std::to_string(kPlain + 3 - static_cast<int>(listed.size())));
  still_serving("the slow duplicate");
}

// Saves waiting on workers that do not answer (stopped) hold none of the request threads: with 2
// request threads and 2 + 3 saves waiting, a plain route still answers at once; then every save
// is stored.
TEST_F(HostileTexts, SavesWaitingOnTheWorkersLeaveTheRequestThreadsServing) {
  srv->stop();
  srv = std::make_unique<test::ServerProcess>();
  srv->set("DB_NAME", db->name());
  srv->set("PARSE_WORKERS", "2");
  srv->set("SERVER_WORKER_THREADS", "2");
  ASSERT_TRUE(srv->start()) << srv->stderr_text();
  auto threadsOfServer = [&] {
    const std::string status = cbt::testing::read_file("/proc/" + std::to_string(srv->pid()) + "/status");
    const auto at = status.find("Threads:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
  };
  const auto stopped = workers();
  ASSERT_EQ(stopped.size(), 2u);
  const int before = threadsOfServer();
  for (int pid : stopped) ::kill(pid, SIGSTOP);
  constexpr int kSaves = 2 + 3;
  std::vector<std::optional<HttpResponse>> answers(kSaves);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSaves; ++i)
    savers.emplace_back([&, i] {
      answers[i] = call("POST", "/api/v1/soals?banksoal_id=" + bank,
                        R"({"tipe_soal":1,"tipe_soal_1":{"question":"<p>Tunggu )" + std::to_string(i) +
                            R"( <b>giliran</b></p>","options":[{"id":")" + util::NewUUID() +
                            R"(","is_correct":true,"literal":"A"}]}})");
    });
  // Each waiting save is counted blocked and a spare thread serves in its place.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadsOfServer() < before + kSaves && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(threadsOfServer(), before + kSaves) << "the saves are not all waiting";
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call("GET", "/api/v1/banksoals-select");
    ASSERT_TRUE(r) << "no answer while the saves wait";
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  for (int pid : stopped) ::kill(pid, SIGCONT);
  for (auto& t : savers) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ(a->status, 200) << a->body.substr(0, 300);
  }
  EXPECT_EQ(count("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank) + " AND pertanyaan LIKE '<p>Tunggu %'"),
            std::to_string(kSaves));
  still_serving("the saves that waited");
}

// A worker killed while it has no job is reaped and replaced when it dies, before any request
// needs its place: no zombie is left waiting for the next save.
TEST_F(HostileTexts, AWorkerKilledWhileIdleIsReapedAtOnce) {
  const auto before = workers();
  ASSERT_EQ(before.size(), 2u);
  const int victim = *before.begin();
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  Children now;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    now = children();
    if (!now.live.count(victim) && now.live.size() == 2 && now.zombies == 0) break;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(now.zombies, 0) << "the killed worker is left a zombie";
  EXPECT_FALSE(now.live.count(victim));
  EXPECT_EQ(now.live.size(), 2u) << "not replaced";
  still_serving("the idle worker's end");
}

const std::string kCell = R"( class="px-1 border border-gray-400")";

// A question saved in the editor, read back and saved again unchanged (the codec's formatting
// step, then the judge in a parse worker): the first save keeps what a browser shows of it, less
// the raw-text elements, which the subset stored texts keep to has none of, and every later save
// stores the same text again.
TEST_F(HostileTexts, AnUnchangedSaveStoresTheSameText) {
  struct Case {
    std::string name, text;
    std::string first;  // what the first save stores
    std::string later;  // what every later save stores, when not the first's text
  };
  const std::string wordPaste =
      "<style><!-- /* Style Definitions */ p.MsoNormal, li.MsoNormal {margin:0cm; font-size:11.0pt;} "
      "table.MsoTableGrid {border:solid windowtext 1.0pt;} --></style><p class=\"MsoNormal\">Soal <b>1</b></p>";
  const Case cases[] = {
      {"a style rule", "<style>p > b { color: red; }</style><p>Tebal <b>ini</b></p>", "<p>Tebal <b>ini</b></p>"},
      {"a Word paste's style comment", wordPaste, "<p class=\"MsoNormal\">Soal <b>1</b></p>"},
      {"xmp", "<xmp>a < b && b > c</xmp><p>x</p>", "<p>x</p>"},
      {"a comment and text inside noscript", "<noscript><!-- catatan --> a &gt; b</noscript><p>x</p>", "<p>x</p>"},
      {"noembed and noframes", "<noembed>a &amp; b</noembed><noframes>x > y</noframes>", ""},
      {"an iframe, taken out", "<p>a</p><iframe>x > y</iframe><p>b</p>", "<p>a</p><p>b</p>"},
      {"textarea and title", "<textarea>&lt;td&gt;</textarea><svg><title>a &amp; b</title></svg>", "<svg></svg>"},
      // The text written again from the tree keeps the first of the cell's two classes (the
      // styler's second one, which a browser ignores, as a tree builder does); the next save's
      // styler adds it again, and from there every save stores the same text.
      {"a table beside a style", "<style>td { padding: 2px }</style><table><tr><td class=\"k\">1 &lt; 2</td></tr></table>",
       "<table><tbody><tr><td class=\"k\">1 &lt; 2</td></tr></tbody></table>",
       "<table><tbody><tr><td class=\"k\"" + kCell + ">1 &lt; 2</td></tr></tbody></table>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string option = util::NewUUID();
    auto r = call("POST", "/api/v1/soals?banksoal_id=" + bank,
                  R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(c.text) + R"(,"options":[{"id":")" + option +
                      R"(","is_correct":true,"literal":)" + jq(c.text) + "}]}}");
    ASSERT_TRUE(r) << "no answer";
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    const std::string id = db->sql("SELECT soal_id FROM jawaban_soals WHERE id = " + q(option));
    ASSERT_FALSE(id.empty());
    auto stored = [&] {
      return std::vector<std::string>{db->sql("SELECT pertanyaan FROM soals WHERE id = " + q(id)),
                                      db->sql("SELECT text_jawaban FROM jawaban_soals WHERE id = " + q(option))};
    };
    const auto first = stored();
    EXPECT_EQ(first[0], c.first);
    EXPECT_EQ(first[1], c.first);
    for (int save = 2; save <= 3; ++save) {
      SCOPED_TRACE("save " + std::to_string(save));
      auto back = call("GET", "/api/v1/soals/" + id + "/reverse");
      ASSERT_TRUE(back && back->status == 200) << (back ? back->body : "no answer");
      const std::string form = boost::json::serialize(body_of(*back).at("data"));
      auto put = call("PUT", "/api/v1/soals/" + id, form);
      ASSERT_TRUE(put) << "no answer";
      ASSERT_EQ(put->status, 200) << put->body.substr(0, 300);
      const std::vector<std::string> later{c.later, c.later};
      EXPECT_EQ(stored(), c.later.empty() ? first : later);
    }
  }
}

}  // namespace
