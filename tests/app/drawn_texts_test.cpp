// Question texts that draw by use and texts that are JSON, saved in the editor of the real server
// (its parse workers judge them, its own check takes them), and in a bank's archive restored:
// a formula's glyphs and a chart's markers keep every use, a use of another document keeps no
// reference, and a JSON text deeper than the check reads is refused by name, nothing stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "app/signed_in_server.hpp"
#include "app/storage_fixture.hpp"
#include "collection/alpha/safe_html.hpp"
#include "db/db_env.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using cbt::testing::HttpResponse;

std::string q(const std::string& s) { return cbt::testing::sql_quote(s); }
std::string jq(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// x² + 1 as a formula typesetter draws it: each glyph a path in defs, each use of it a copy.
std::string formula() {
  auto glyph = [](const char* id, const char* d) { return std::string("<path id=\"") + id + "\" d=\"" + d + "\"></path>"; };
  auto use = [](const char* id, const char* c, const char* at) {
    return std::string("<g data-mml-node=\"mi\" transform=\"translate(") + at + ",0)\"><use data-c=\"" + c +
           "\" xlink:href=\"#" + id + "\"></use></g>";
  };
  return "<p>Sederhanakan <mjx-container class=\"MathJax\" jax=\"SVG\"><svg style=\"vertical-align: -0.186ex;\" "
         "xmlns=\"http://www.w3.org/2000/svg\" width=\"6.553ex\" height=\"2.072ex\" role=\"img\" focusable=\"false\" "
         "viewBox=\"0 -833.9 2896.4 915.9\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs>" +
         glyph("MJX-1-TEX-I-1D465", "M52 289Q59 331 106 386T222 442Q257 442 286 424T329 379Z") +
         glyph("MJX-1-TEX-N-32", "M109 429Q82 429 66 447T50 491Q50 562 103 614T235 666Z") +
         glyph("MJX-1-TEX-N-2B", "M56 237T56 250T70 270H369V420L370 570Q380 583 389 583Z") +
         glyph("MJX-1-TEX-N-31", "M213 578L200 573Q186 568 160 563T102 556H83V602Z") +
         "</defs><g stroke=\"currentColor\" fill=\"currentColor\" stroke-width=\"0\" transform=\"scale(1,-1)\">"
         "<g data-mml-node=\"math\"><g data-mml-node=\"msup\">" + use("MJX-1-TEX-I-1D465", "1D465", "0") +
         "<g data-mml-node=\"mn\" transform=\"translate(605,363) scale(0.707)\"><use data-c=\"32\" "
         "xlink:href=\"#MJX-1-TEX-N-32\"></use></g></g>" + use("MJX-1-TEX-N-2B", "2B", "1230.8") +
         use("MJX-1-TEX-N-31", "31", "2396.4") + "</g></g></svg></mjx-container></p>";
}

// A scatter plot as a plotting library writes it: one marker in defs, a use of it at every point,
// groups named by ids, a clip path at the end.
std::string chart(std::size_t points, const std::string& extra = "") {
  std::string svg =
      "<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"460.8pt\" height=\"345.6pt\" "
      "viewBox=\"0 0 460.8 345.6\" xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"><defs><style "
      "type=\"text/css\">*{stroke-linejoin: round; stroke-linecap: butt}</style></defs><g id=\"figure_1\">"
      "<g id=\"patch_1\"><path d=\"M 0 345.6 L 460.8 345.6 L 460.8 0 L 0 0 z\" style=\"fill: #ffffff\"/></g>"
      "<g id=\"axes_1\"><g id=\"PathCollection_1\"><defs><path id=\"m0b8e8c7a2f\" d=\"M 0 3 C 0.795609 3 "
      "1.55874 2.683901 2.12132 2.12132 C 2.683901 1.55874 3 0.795609 3 0 z\" style=\"stroke: #1f77b4\"/></defs>"
      "<g clip-path=\"url(#p3d1c0a9b3e)\">";
  for (std::size_t i = 0; i < points; ++i)
    svg += "<use href=\"#m0b8e8c7a2f\" x=\"" + std::to_string(57 + i % 357) + "." + std::to_string(i % 10) +
           "\" y=\"" + std::to_string(41 + i * 7 % 266) + ".5\"/>";
  return svg + extra +
         "</g></g></g></g><defs><clipPath id=\"p3d1c0a9b3e\"><rect x=\"57.6\" y=\"41.472\" width=\"357.12\" "
         "height=\"266.112\"/></clipPath></defs></svg>";
}

class DrawnTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    server = std::make_unique<cbt::testing::SignedInServer>("cbt_drawn", [](test::ServerProcess& s) {
      s.set("PARSE_WORKERS", "2");
    });
    ASSERT_TRUE(server->ready()) << server->failure();
    bank = server->make_bank("MTK");
  }

  // A multiple-choice question of the text and the option; the option row's id.
  std::string save(const std::string& question, const std::string& option, std::optional<HttpResponse>& r) {
    const std::string id = util::NewUUID();
    r = server->call("POST", "/api/v1/soals?banksoal_id=" + bank,
                     R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(question) + R"(,"options":[{"id":")" + id +
                         R"(","is_correct":true,"literal":)" + jq(option) + "}]}}");
    return id;
  }
  std::string question_of(const std::string& option) {
    return server->sql("SELECT pertanyaan FROM soals WHERE id = (SELECT soal_id FROM jawaban_soals WHERE id = " +
                       q(option) + ")");
  }
  std::string option_text(const std::string& option) {
    return server->sql("SELECT text_jawaban FROM jawaban_soals WHERE id = " + q(option));
  }

  std::unique_ptr<cbt::testing::SignedInServer> server;
  std::string bank;
};

// A formula's glyphs and a chart of 9,900 markers keep every use and what each refers to; the
// chart's group names, its style and the typesetter's own attributes are what the subset leaves
// out. A use of another document, or of a script's address, keeps no reference.
TEST_F(DrawnTexts, FormulasAndChartsKeepEveryUse) {
  struct Case {
    std::string name, text;
    std::size_t uses;
    std::string reference;  // what each use refers to, as stored
    bool asOption;          // saved as the option's text too
  };
  const Case cases[] = {
      {"a formula", formula(), 4, "xlink:href=\"#MJX-1-TEX-", true},
      {"a chart of 9,900 points", chart(9900), 9900, "<use href=\"#m0b8e8c7a2f\" x=\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpResponse> r;
    const std::string option = save(c.text, c.asOption ? c.text : "A", r);
    ASSERT_TRUE(r) << "no answer";
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    EXPECT_EQ(cbt::testing::envelope_text(*r, "code"), "00");
    std::vector<std::string> texts{question_of(option)};
    if (c.asOption) texts.push_back(option_text(option));
    for (const std::string& stored : texts) {
      EXPECT_EQ(occurrences(stored, "<use"), c.uses) << stored.substr(0, 300);
      EXPECT_EQ(occurrences(stored, c.reference), c.uses) << stored.substr(0, 300);
      EXPECT_TRUE(collection::alpha::html::IsSafeStoredText(stored))
          << collection::alpha::html::OutsideSafeStoredText(stored).value_or("");
    }
    // every glyph and the marker keep the id their uses refer to
    const std::string& stored = texts.front();
    for (const char* id : {"MJX-1-TEX-I-1D465", "MJX-1-TEX-N-32", "MJX-1-TEX-N-2B", "MJX-1-TEX-N-31"})
      if (c.uses == 4) {
        EXPECT_NE(stored.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
      }
    if (c.uses == 9900) {
      EXPECT_NE(stored.find("<path id=\"m0b8e8c7a2f\""), std::string::npos);
      EXPECT_NE(stored.find("<clippath id=\"p3d1c0a9b3e\">"), std::string::npos) << stored.substr(stored.size() - 300);
      EXPECT_EQ(stored.find("figure_1"), std::string::npos);
    }
  }

  const std::string others = "<use href=\"https://evil.example/marker.svg#m0b8e8c7a2f\" x=\"1\"/>"
                             "<use xlink:href=\"javascript:alert(document.cookie)\" x=\"2\"/>"
                             "<use href=\"data:image/svg+xml;base64,PHN2Zz4=#m0b8e8c7a2f\" x=\"3\"/>";
  std::optional<HttpResponse> r;
  const std::string option = save(chart(3, others), "A", r);
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  const std::string stored = question_of(option);
  EXPECT_EQ(occurrences(stored, "<use"), 6u) << stored;
  EXPECT_EQ(occurrences(stored, "<use href=\"#m0b8e8c7a2f\""), 3u) << stored;
  for (const char* gone : {"evil.example", "javascript", "data:"}) EXPECT_EQ(stored.find(gone), std::string::npos) << gone;
}

// A bank's archive of rows stored as they were sent (by an older server, or made by hand) is
// restored as a new bank: a JSON text nested 33 deep, whose text inside is a picture with a
// handler that a reader's JSON.parse reads, leaves its question out, listed as refused by name,
// as the question's text and as an option's; 32 deep it is read, and stored without the handler.
TEST_F(DrawnTexts, AJsonTextDeeperThanTheCheckReadsIsRefusedByName) {
  const std::string img = "\"\\u003cimg src=x onerror=alert(document.cookie)\\u003e\"";
  auto nested = [&](std::size_t depth) { return repeat("[", depth) + img + repeat("]", depth); };
  auto stored_question = [&](const std::string& text, const std::string& option) {
    const std::string id = util::NewUUID();
    server->sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES (" + q(id) + ", " +
                q(bank) + ", 1, " + q(text) + ", clock_timestamp())");
    server->sql("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
                q(util::NewUUID()) + ", " + q(id) + ", " + q(option) + ", true, 'A', clock_timestamp())");
    return id;
  };
  const std::string deepQuestion = stored_question(nested(33), "A");
  const std::string deepOption = stored_question("<p>Pilih</p>", nested(33));
  const std::string read = stored_question(nested(32), "B");

  auto r = server->call("GET", "/api/v1/banksoals/" + bank + "/backup");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  std::string archive;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server->srv->storage_path()))
    if (e.path().string().ends_with(".qorv.zip") && e.path().filename().string().find("-banksoal-") != std::string::npos)
      archive = e.path().string();
  ASSERT_FALSE(archive.empty());
  r = server->upload("/api/v1/banksoals-restore", "master", "bank.qorv.zip", cbt::testing::read_file(archive),
                     "application/zip");
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
  const auto listed = cbt::testing::envelope_of(*r).at("data");
  ASSERT_TRUE(listed.is_array()) << r->body.substr(0, 300);
  ASSERT_EQ(listed.as_array().size(), 3u) << r->body.substr(0, 600);
  struct Listed {
    std::string soal, text;
    bool stored;
  };
  const Listed want[] = {{deepQuestion, "pertanyaan", false}, {deepOption, "text_jawaban", false}, {read, "pertanyaan", true}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].text);
    const auto& l = listed.at(i);
    EXPECT_EQ(l.at("soal_id"), want[i].soal.c_str());
    EXPECT_EQ(l.at("text"), want[i].text.c_str());
    EXPECT_EQ(l.at("stored"), want[i].stored);
    if (!want[i].stored) {
      EXPECT_EQ(l.at("reason"), collection::alpha::html::ErrUnreadableJson.what());
    }
  }
  const std::string copy = server->sql("SELECT string_agg(pertanyaan, '|') FROM soals WHERE banksoal_id <> " + q(bank));
  EXPECT_EQ(copy, repeat("[", 32) + "\"\\u003cimg src=\\\"x\\\"\\u003e\"" + repeat("]", 32));
  EXPECT_EQ(server->sql("SELECT count(*) FROM jawaban_soals j JOIN soals s ON s.id = j.soal_id WHERE s.banksoal_id <> " +
                        q(bank)),
            "1");
}

}  // namespace
