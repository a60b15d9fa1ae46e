// A question saved in the editor, read back and saved again unchanged, on the real server binary
// (the codec's formatting step, then the judge in a parse worker): every save stores the same
// text, raw-text contents and styled table cells included, and the first save keeps what a
// browser reads there.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using cbt::testing::HttpResponse;

// Makes a SQL literal: wraps the text in single quotes and doubles each one inside it, so a'b
// becomes 'a''b'. Every other character passes unchanged, backslashes included.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
// The result carries its own surrounding quotes, so callers splice it into a JSON body without
// adding any. The texts here hold quoted attributes, which would otherwise end the JSON string
// early.
std::string jq(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// A body that is not JSON gives a JSON null instead of an exception here; the at("data") that
// callers chain on it then throws and fails the test.
boost::json::value body_of(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value(nullptr) : v;
}

class EditorResave : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip inside SetUp also keeps the test body from running, so db and srv are never used
    // while still null.
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    db = std::make_unique<dbtest::ScratchDatabase>("cbt_resave", true);
    srv = std::make_unique<test::ServerProcess>();
    // Must be set before start(), so that the server comes up on the scratch database and not on
    // its configured one.
    srv->set("DB_NAME", db->name());
    ASSERT_TRUE(srv->start()) << srv->stderr_text();

    const std::string admin = util::NewUUID();
    const std::string email = dbtest::uniq("guru") + "@sekolah.test";
    // The account goes in by SQL because no call can be authorized before it exists. The hash must
    // be of the same password that the login below sends in plain text.
    db->sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES (" + q(admin) + ", 'Guru', " +
            q(email) + ", " + q(util::HashPassword("rahasia-123", 4)) + ", 'EVIL', now())");
    // token is still empty here, so call() sends this request without an Authorization header;
    // once it is assigned below, every later call carries it.
    auto r = call("POST", "/api/v1/token/generate", R"({"email":)" + jq(email) + R"(,"password":"rahasia-123"})");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    token = std::string(body_of(*r).at("data").at("token").as_string());

    const std::string matpel = util::NewUUID();
    // The subject row must exist before the bank is posted, since the body of that request refers
    // to its id.
    db->sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + q(matpel) + ", 'SENI', 'Seni', now())");
    const std::string code = dbtest::uniq("RESAVE");
    r = call("POST", "/api/v1/banksoals",
             R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                 R"(","sequence_type":0,"persen":{"pilihan_ganda":100}})");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    // The id is looked up by the code just posted, not taken from the response, so the code has to
    // be unique in the table.
    bank = db->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + q(code));
  }

  // Opens a new client for each request and asks for the connection to be closed, so no request
  // depends on the one before. An empty optional means no answer came; callers check for it before
  // looking at the status.
  std::optional<HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    cbt::testing::HeaderList h;
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    h.push_back({"Connection", "close"});
    cbt::testing::HttpClient client("127.0.0.1", static_cast<unsigned short>(srv->port()), 60000);
    return client.request(method, target, h, body);
  }

  // Declared before srv, so it is destroyed after it: the database object outlives the server that
  // uses it.
  std::unique_ptr<dbtest::ScratchDatabase> db;
  std::unique_ptr<test::ServerProcess> srv;
  std::string token, bank;
};

// Starts with a blank so that it can be appended straight after another attribute. A cell that
// already has class="k" ends up with two class attributes, of which an HTML parser keeps the
// first.
const std::string kCell = R"( class="px-1 border border-gray-400")";

TEST_F(EditorResave, AnUnchangedSaveStoresTheSameText) {
  struct Case {
    std::string name, text;
    // Equal to the text sent except in two cases: the iframe is removed with its contents, and the
    // table cell gains kCell.
    std::string first;  // what the first save stores
  };
  const std::string wordPaste =
      "<style><!-- /* Style Definitions */ p.MsoNormal, li.MsoNormal {margin:0cm; font-size:11.0pt;} "
      "table.MsoTableGrid {border:solid windowtext 1.0pt;} --></style><p class=\"MsoNormal\">Soal <b>1</b></p>";
  // Style and xmp contents hold no character references, so their ">" and "&&" must stay bare;
  // escaping them would change what is read and grow with every save. Textarea and title do decode
  // references, so "&lt;td&gt;" must stay escaped.
  const Case cases[] = {
      {"a style rule", "<style>p > b { color: red; }</style><p>Tebal <b>ini</b></p>",
       "<style>p > b { color: red; }</style><p>Tebal <b>ini</b></p>"},
      {"a Word paste's style comment", wordPaste, wordPaste},
      {"xmp", "<xmp>a < b && b > c</xmp><p>x</p>", "<xmp>a < b && b > c</xmp><p>x</p>"},
      {"a comment and text inside noscript", "<noscript><!-- catatan --> a &gt; b</noscript><p>x</p>",
       "<noscript><!-- catatan --> a &gt; b</noscript><p>x</p>"},
      {"noembed and noframes", "<noembed>a &amp; b</noembed><noframes>x > y</noframes>",
       "<noembed>a &amp; b</noembed><noframes>x > y</noframes>"},
      {"an iframe, taken out", "<p>a</p><iframe>x > y</iframe><p>b</p>", "<p>a</p><p>b</p>"},
      {"textarea and title", "<textarea>&lt;td&gt;</textarea><svg><title>a &amp; b</title></svg>",
       "<textarea>&lt;td&gt;</textarea><svg><title>a &amp; b</title></svg>"},
      {"a table beside a style", "<style>td { padding: 2px }</style><table><tr><td class=\"k\">1 &lt; 2</td></tr></table>",
       "<style>td { padding: 2px }</style><table><tr><td class=\"k\"" + kCell + ">1 &lt; 2</td></tr></table>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test picks the option's id itself, which lets it find the stored rows afterwards without
    // reading the response.
    const std::string option = util::NewUUID();
    // The same text is sent as the question and as its only option, so both stored columns are
    // checked for each case.
    auto r = call("POST", "/api/v1/soals?banksoal_id=" + bank,
                  R"({"tipe_soal":1,"tipe_soal_1":{"question":)" + jq(c.text) + R"(,"options":[{"id":")" + option +
                      R"(","is_correct":true,"literal":)" + jq(c.text) + "}]}}");
    ASSERT_TRUE(r) << "no answer";
    ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
    // Empty when the option was not stored under the id sent, which the next assertion catches
    // before the id is put into a URL.
    const std::string id = db->sql("SELECT soal_id FROM jawaban_soals WHERE id = " + q(option));
    ASSERT_FALSE(id.empty());
    // Queries the database anew on each call, so the same lambda serves before and after a save.
    auto stored = [&] {
      return std::vector<std::string>{db->sql("SELECT pertanyaan FROM soals WHERE id = " + q(id)),
                                      db->sql("SELECT text_jawaban FROM jawaban_soals WHERE id = " + q(option))};
    };
    const auto first = stored();
    EXPECT_EQ(first[0], c.first);
    EXPECT_EQ(first[1], c.first);
    // Both later saves are compared with the first, not with the one before, so a small change on
    // each round cannot pass.
    for (int save = 2; save <= 3; ++save) {
      SCOPED_TRACE("save " + std::to_string(save));
      auto back = call("GET", "/api/v1/soals/" + id + "/reverse");
      ASSERT_TRUE(back && back->status == 200) << (back ? back->body : "no answer");
      // What the read answers under "data" is sent back as the whole update body with no field
      // touched, as an editor does when nothing was edited.
      const std::string form = boost::json::serialize(body_of(*back).at("data"));
      auto put = call("PUT", "/api/v1/soals/" + id, form);
      ASSERT_TRUE(put) << "no answer";
      ASSERT_EQ(put->status, 200) << put->body.substr(0, 300);
      EXPECT_EQ(stored(), first);
    }
  }
}

}  // namespace
