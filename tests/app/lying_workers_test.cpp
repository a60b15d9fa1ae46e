// The real server, whose parse workers lie at their frame writer as a worker taken over by a
// hostile file would (the lying build, tests/lies/lie_frames.cpp): an answer written unasked, an
// answer of another job's number, an answer of a gigabyte, refusals of markup. The server stores
// nothing on such a worker's word: each save is stored as its own text judged, or refused by name
// with nothing stored, and the worker that lied is ended.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "app/signed_in_server.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using cbt::testing::HttpResponse;

std::string q(const std::string& s) { return cbt::testing::sql_quote(s); }
std::string jq(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

std::string field(const HttpResponse& r, const char* key) { return cbt::testing::envelope_text(r, key); }

// The server's peak resident memory so far, in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lying server told `lie`, a head master signed in and a bank to save questions into.
class LyingWorkers : public ::testing::Test {
 protected:
  void start(const std::string& lie) {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    server = cbt::testing::LyingServer(lie);
    ASSERT_TRUE(server->ready()) << server->failure();
    db = server->db.get();
    srv = server->srv.get();
    bank = server->make_bank("SENI");
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return server->call(method, target, body);
  }

  std::optional<HttpResponse> save(const std::string& text) {
    return call("POST", "/api/v1/soals?banksoal_id=" + bank,
                R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(text) + R"(,"options":[{"id":")" +
                    util::NewUUID() + R"(","is_correct":true,"literal":"A"}]}})");
  }

  // The bank's question texts, in the order saved.
  std::string stored() {
    return db->sql("SELECT string_agg(pertanyaan, ' | ' ORDER BY created_at, id) FROM soals WHERE banksoal_id = " +
                   q(bank));
  }

  std::unique_ptr<cbt::testing::SignedInServer> server;
  dbtest::ScratchDatabase* db = nullptr;  // the server's
  test::ServerProcess* srv = nullptr;     // the server's
  std::string bank;
};

constexpr const char* kUnreadable = "the text could not be read as HTML";

// Each worker writes every answer twice, the second time unasked: the copy would have been the
// next save's verdict. Every save is stored as its own text judged, and the workers are ended.
TEST_F(LyingWorkers, AnAnswerWrittenUnaskedEndsItsWorkerAndEachSaveIsStoredAsItsOwn) {
  start("frames-extra");
  const std::vector<std::pair<std::string, std::string>> saves = {
      {"<p>Satu</p>", "<p>Satu</p>"},
      {R"t(<p>Dua</p><script>fetch("/x")</script><img src="x" onerror="alert(document.cookie)">)t",
       R"(<p>Dua</p><img src="x">)"},
      {"<p>Tiga <i>miring</i></p>", "<p>Tiga <i>miring</i></p>"},
      {"<p>Empat</p>", "<p>Empat</p>"},
  };
  std::string expected;
  for (const auto& [text, judged] : saves) {
    auto r = save(text);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 200) << r->body;
    expected += (expected.empty() ? "" : " | ") + judged;
  }
  EXPECT_EQ(stored(), expected);
  EXPECT_GE(occurrences(srv->stderr_text(), "it wrote a frame nobody waited for"), saves.size() - 1)
      << srv->stderr_text();
}

// A worker answers with another job's number: the save is refused by name, nothing is stored.
TEST_F(LyingWorkers, AnAnswerOfAnotherJobsNumberIsRefusedAndNothingIsStored) {
  start("frames-number");
  for (const char* text : {"<p>Satu</p>", "<p>Dua <b>tebal</b></p>"}) {
    auto r = save(text);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(field(*r, "message"), kUnreadable) << r->body;
  }
  EXPECT_EQ(stored(), "");
  EXPECT_NE(srv->stderr_text().find("in place of its job's answer"), std::string::npos) << srv->stderr_text();
  // A text without markup needs no worker: the server still stores.
  auto r = save("Lima");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  EXPECT_EQ(stored(), "Lima");
}

// Answers of exactly the frame cap (1 GiB) to one-text saves, two at once: each is refused on its
// length, before the server keeps a byte of it.
TEST_F(LyingWorkers, AGigabyteAnswerIsRefusedOnItsLengthAndCostsTheServerNothing) {
  start("frames-huge");
  const long before = peak_kib(srv->pid());
  ASSERT_GT(before, 0);
  std::optional<HttpResponse> answers[2];
  {
    std::thread other([&] { answers[1] = save("<p>Dua</p>"); });
    answers[0] = save("<p>Satu</p>");
    other.join();
  }
  for (const auto& r : answers) {
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(field(*r, "message"), kUnreadable) << r->body;
  }
  EXPECT_EQ(stored(), "");
  EXPECT_LT(peak_kib(srv->pid()) - before, 64 * 1024) << "KiB more at the peak";
  EXPECT_NE(srv->stderr_text().find("larger than its job can make"), std::string::npos) << srv->stderr_text();
}

// A refusal of 4 KiB of markup for its name (more than a refusal may hold: malformed, its worker
// ended), or of a name the server knows with markup for its text: the API's message is the
// server's own text, never the worker's.
TEST_F(LyingWorkers, ARefusalsMarkupNeverBecomesTheMessage) {
  struct Case {
    const char* lie;
    int status;
    std::string message;
  };
  for (const Case& c : {Case{"frames-refusal", 500, "parse: the worker's answer is malformed"},
                        Case{"frames-refusal-known", 500, kUnreadable}}) {
    SCOPED_TRACE(c.lie);
    start(c.lie);
    auto r = save("<p>Satu</p>");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(field(*r, "message"), c.message) << r->body;
    EXPECT_EQ(r->body.find("onerror"), std::string::npos) << r->body;
    EXPECT_EQ(stored(), "");
    server.reset();
  }
}

}  // namespace
