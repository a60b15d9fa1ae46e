// The Google Docs reader against a fake Google on 127.0.0.1: the signed token exchange, the
// document fetch, image downloads (good, failing, not an image), the question tables, the cell
// HTML with lists and merged cells, the document id check; and start-up with a broken key file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>

#include "app/document_fixture.hpp"
#include "domain/document_bounds.hpp"
#include "reader/jobs/document_job.hpp"
#include "reader/godoc/export.hpp"
#include "http/server.hpp"
#include "support/server_process.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
using cbt::testing::docx::kMediaDir;
using cbt::testing::docx::png;
using cbt::testing::list_files;
using cbt::testing::read_file;
using cbt::testing::TempDir;
using cbt::testing::write_file;

// Runs a small HTTP server inside the test process that plays Google's token, documents and image
// endpoints, and points the reader at it with a freshly made RSA key. The fixture writes the
// service-account file, FakeGoogle records what it was asked, and the tests look at those records
// once GetSoul has returned. The JSON helpers nest, with run() inside para(), para() inside cell()
// and cell() inside table(), to write documents in the shape the reader takes. The export test
// leaves the network out and hands such JSON straight to the read job, and the last test starts
// the real server process.
struct Key {
  std::string private_pem, public_pem;
};

// Both halves come from one new pair. The private one goes into the credential file and the public
// one to the fake server, so a token request verifies only if it was signed with the key in that
// file.
Key rsa_key() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  auto pem = [&](bool priv) {
    BIO* b = BIO_new(BIO_s_mem());
    if (priv)
      PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(b, k);
    char* data = nullptr;
    // BIO_get_mem_data returns a length and a pointer into the BIO's own buffer, which has no
    // terminator. The bytes are therefore copied by length, and before BIO_free releases them.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  Key key{pem(true), pem(false)};
  EVP_PKEY_free(k);
  return key;
}

// Cuts the token at its last dot: for h.p.s the signed input is "h.p" and the signature is "s" in
// base64url. RS256 is RSA with PKCS #1 v1.5 padding over SHA-256, and that padding is OpenSSL's
// default for an RSA key, so none is set.
bool verify_rs256(const std::string& public_pem, const std::string& jwt) {
  const auto dot = jwt.rfind('.');
  auto sig = util::Base64URLDecode(jwt.substr(dot + 1));
  if (!sig) return false;
  BIO* b = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const std::string input = jwt.substr(0, dot);
  // Compared with 1 because EVP_DigestVerify gives 0 for a signature that does not match and may
  // give a negative value for other errors, which would count as true in a plain test.
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return ok;
}

// The fake Google: a token endpoint, the documents endpoint and image hosting.
class FakeGoogle {
 public:
  explicit FakeGoogle(std::string public_pem) : public_pem_(std::move(public_pem)) {
    auto& r = server_.router();
    r.post("/token", {}, [this](http::Request& req, http::Response& res) {
      // The handlers write fields shared between requests, so each one holds the lock for its
      // whole run.
      std::lock_guard<std::mutex> l(mu_);
      ++token_calls;
      const std::string body = req.body;
      const auto at = body.find("assertion=");
      // Expects grant_type at the very start and takes everything after "assertion=" (10
      // characters) as the token, so assertion must be the last field. The token needs no
      // percent-decoding, since base64url and dots pass through form encoding unchanged.
      assertion_ok = body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer") == 0 &&
                     at != std::string::npos && verify_rs256(public_pem_, body.substr(at + 10));
      // A token is handed out even when the check failed. The reading then goes on, and the test
      // reports the bad signature through assertion_ok instead of a missing token.
      res.json(200, R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})");
    });
    r.get("/v1/documents/:id", {}, [this](http::Request& req, http::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      const std::string* auth = req.header("Authorization");
      last_auth = auth ? *auth : "";
      // Recorded before the id is judged, so an unknown id that reached the server can still be
      // seen by the test.
      last_doc = req.param_or_empty("id");
      if (last_doc != "doc-1_ok") {
        res.json(404, R"({"error":{"code":404,"message":"Requested entity was not found."}})");
        return;
      }
      res.json(200, document);
    });
    r.get("/img/:name", {}, [this](http::Request& req, http::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      const auto name = req.param_or_empty("name");
      // Adds one entry per download, failed ones included, so the length of the list is also the
      // number of image requests.
      image_auth.push_back(req.header("Authorization") ? "auth" : "none");
      if (name == "ok.png") {
        res.status = 200;
        res.body = png();
        res.set_header("Content-Type", "image/png");
      } else if (name == "text") {
        // Answers 200 with a body that is no picture, which shows whether the reader looks beyond
        // the status.
        res.text(200, "hello, no picture here");
      } else {
        res.bare(404);
      }
    });
    // Port "0" lets the system pick a free one, and start() hands back the number that base()
    // needs. The routes are registered before this, so no request can arrive ahead of them.
    port = server_.start("127.0.0.1", "0");
  }
  // Stops the server while the lock and the fields that its handlers use still exist.
  ~FakeGoogle() { server_.stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::mutex mu_;
  int token_calls = 0;
  bool assertion_ok = false;
  std::string last_auth, last_doc, document;
  std::vector<std::string> image_auth;
  unsigned short port = 0;

 private:
  std::string public_pem_;
  http::Server server_{http::ServerOptions{}};
};

// The text is quoted as JSON but the style is pasted in as it stands, so it must already be a
// valid JSON object.
std::string run(const std::string& text, const std::string& style = "{}") {
  return R"({"textRun":{"content":)" + json::quote(text) + R"(,"textStyle":)" + style + "}}";
}
// extra is pasted right after the elements array and therefore has to begin with a comma, as in
// ,"bullet":{...}.
std::string para(const std::string& elements, const std::string& extra = "") {
  return R"({"paragraph":{"elements":[)" + elements + "]" + extra + "}}";
}
// An empty content string gives a cell with an empty content array. The tests use such cells for
// the positions that a merged cell covers, which still have their own entry in the row.
std::string cell(const std::string& content, int rs = 1, int cs = 1) {
  return R"({"content":[)" + content + R"(],"tableCellStyle":{"rowSpan":)" + std::to_string(rs) +
         R"(,"columnSpan":)" + std::to_string(cs) + "}}";
}
// The column count is passed in and not taken from the rows, so a test can declare a width that
// differs from the cells present, such as 3 over rows of two.
std::string table(const std::vector<std::vector<std::string>>& rows, int columns) {
  std::string out = R"({"table":{"rows":)" + std::to_string(rows.size()) + R"(,"columns":)" + std::to_string(columns) +
                    R"(,"tableRows":[)";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += std::string(r ? "," : "") + R"({"tableCells":[)";
    for (std::size_t c = 0; c < rows[r].size(); ++c) out += (c ? "," : "") + rows[r][c];
    out += "]}";
  }
  return out + "]}}";
}
std::vector<std::string> kv(const std::string& k, const std::string& v) {
  return {cell(para(run(k + "\n"))), cell(para(run(v + "\n")))};
}

class GodocReader : public ::testing::Test {
 protected:
  GodocReader() : key(rsa_key()), google(key.public_pem) {
    // Written in the constructor body because token_uri needs the port, which google has only once
    // it is built.
    write_file(creds / "sa.json",
               json::to_json(std::map<std::string, std::string>{{"type", "service_account"},
                                                                {"client_email", "cbt@proyek.iam.gserviceaccount.com"},
                                                                {"private_key_id", "k1"},
                                                                {"private_key", key.private_pem},
                                                                {"token_uri", google.base() + "/token"}}));
    cfg.Google.Active = true;
    cfg.Google.CredentialJson = creds / "sa.json";
    cfg.Google.DocsURL = google.base();
    cfg.Google.AllowHttp = true;
  }
  TempDir storage, creds;
  // Has to stay declared above google: members are built in the order of declaration, and google's
  // initialiser reads key.public_pem.
  Key key;
  FakeGoogle google;
  config::Config cfg;
};

TEST_F(GodocReader, ReadsQuestionTablesWithImagesAndLists) {
  const std::string img = google.base() + "/img/";
  // One cell with everything the HTML writer must handle: a styled run, characters to escape,
  // three pictures of which one can be stored, two lists, and a table of two rows whose first cell
  // spans 2 by 2.
  const std::string question = para(run("Ibu ", R"({"bold":true})") + "," + run("kota a<b\tc\n") + "," +
                                    R"({"inlineObjectElement":{"inlineObjectId":"kix.ok"}},)"
                                    R"({"inlineObjectElement":{"inlineObjectId":"kix.missing"}},)"
                                    R"({"inlineObjectElement":{"inlineObjectId":"kix.text"}})") +
                               "," + para(run("satu\n"), R"(,"bullet":{"listId":"list.dec"})") + "," +
                               para(run("dua\n"), R"(,"bullet":{"listId":"list.dec"})") + "," +
                               para(run("titik\n"), R"(,"bullet":{"listId":"list.bul"})") + "," +
                               table({{cell(para(run("m\n")), 2, 2), cell(""), cell(para(run("c\n")))},
                                      {cell(""), cell(""), cell(para(run("f\n", R"({"baselineOffset":"SUPERSCRIPT","underline":true,"bold":true})")))}},
                                     3);
  // Of the three tables after the title, the first declares 3 columns and the second has only 4
  // rows, so both are passed over. The third, with 2 columns and 7 rows, is the one question
  // expected.
  google.document = R"({"documentId":"doc-1_ok","body":{"content":[)" + para(run("Judul\n")) + "," +
                    table({kv("TS", "PG"), kv("KD", "x"), kv("KJ", "A"), kv("ABS", ""), kv("SOAL", "q")}, 3) + "," +
                    table({kv("TS", "PG"), kv("KD", "x"), kv("KJ", "A"), kv("ABS", "")}, 2) + "," +
                    table({kv("TS", "  PGX "),
                           {cell(para(run("KD\n"))), cell(para(run("KD-1") + "," + run("tail\n", R"({"bold":true})")))},
                           kv("KJ", "A"),
                           {cell(para(run("ABS\n"))), cell(para(run("\n")))},
                           {cell(para(run("SOAL\n"))), cell(question)},
                           kv("A", "Jakarta"),
                           {cell(para(run("B\n"))), cell(para(run("x\n", R"({"italic":true,"underline":true})")) + "," +
                                                         para(run("y\n"), R"(,"bullet":{"listId":"list.dec"})"))}},
                          2) +
                    R"(]},"lists":{"list.dec":{"listProperties":{"nestingLevels":[{"glyphType":"DECIMAL"}]}},)"
                    R"("list.bul":{"listProperties":{"nestingLevels":[{"glyphType":"GLYPH_TYPE_UNSPECIFIED"}]}}},)"
                    R"("inlineObjects":{)"
                    R"("kix.ok":{"inlineObjectProperties":{"embeddedObject":{"imageProperties":{"contentUri":")" + img +
                    R"(ok.png"},"size":{"height":{"magnitude":150,"unit":"PT"},"width":{"magnitude":75.5,"unit":"PT"}}}}},)"
                    R"("kix.missing":{"inlineObjectProperties":{"embeddedObject":{"imageProperties":{"contentUri":")" + img +
                    R"(missing"}}}},)"
                    R"("kix.text":{"inlineObjectProperties":{"embeddedObject":{"imageProperties":{"contentUri":")" + img +
                    R"(text"}}}}}})";

  auto reader = reader::godoc::NewGodocProcessing(cfg);
  auto doc = reader->GetSoul(Context().with_timeout(std::chrono::seconds(30)), "doc-1_ok", storage.path(), kMediaDir);
  EXPECT_TRUE(google.assertion_ok) << "the token request carries a JWT signed with the service account's key";
  EXPECT_EQ(google.last_auth, "Bearer tok-1");
  EXPECT_EQ(google.image_auth, (std::vector<std::string>{"none", "none", "none"})) << "images go without credential";
  ASSERT_EQ(doc.images.size(), 1u) << "the missing and the non-image downloads are not stored";
  ASSERT_EQ(doc.passed.size(), 2u) << "but named";
  // Gathered by name so that the checks do not depend on the order in which the failures were
  // noted.
  std::map<std::string, std::string> passed;
  for (const auto& p : doc.passed) passed[p.Name] = p.Reason;
  EXPECT_EQ(passed["kix.missing"], "the picture could not be downloaded: its address answered 404");
  EXPECT_EQ(passed["kix.text"], "the picture could not be downloaded: its address answered no picture");
  EXPECT_TRUE(doc.images[0].ends_with(".png"));
  EXPECT_EQ(read_file(storage / doc.images[0]), png());
  // A single file means the two failed downloads left nothing behind in storage either.
  EXPECT_EQ(list_files(storage.path()).size(), 1u);

  ASSERT_EQ(doc.souls.size(), 1u) << "tables of 3 columns or 4 rows are not questions";
  const auto& s = doc.souls[0];
  // The cell holds "  PGX " and a line end, and the spaces on both sides are trimmed.
  EXPECT_EQ(s.Ts, "PGX");
  // The cell has two runs, "KD-1" and a bold "tail", and just the first one counts.
  EXPECT_EQ(s.Kd, "KD-1");
  EXPECT_EQ(s.Kj, "A");
  EXPECT_EQ(s.Abs, "");
  // The question is still returned, with its reasons in LeftOut: one entry per failed picture in
  // document order, joined by "; ", and the note about the table at the end.
  EXPECT_EQ(s.LeftOut, "question text shows the picture kix.missing (the picture could not be downloaded: its address "
                       "answered 404); question text shows the picture kix.text (the picture could not be downloaded: "
                       "its address answered no picture); the table was not stored")
      << "no question is stored without a picture it shows";
  const std::string src = "{{.BaseURL}}/wormhole/" + doc.images[0];
  // A tab becomes &emsp;, a line end becomes <br />, and sizes get two decimals, so 75.5 reads
  // 75.50PT. The failed pictures leave no mark. Each list item gets its own ul while the number
  // runs on from 1 to 2. The 2 by 2 cell covers the first two positions of the second table row,
  // so that row shows only f.
  EXPECT_EQ(s.Qs, "<b>Ibu </b>kota a&lt;b&emsp;c<br /><img src='" + src +
                      "' height='150.00PT' width='75.50PT' alt='gambar'/>"
                      "<ul class='space-y-1'><li class='flex items-center'><div class='w-4'>1. </div><div>satu<br />"
                      "</div></li></ul>"
                      "<ul class='space-y-1'><li class='flex items-center'><div class='w-4'>2. </div><div>dua<br />"
                      "</div></li></ul>"
                      "<ul class='space-y-1'><li class='flex items-center'><div class='w-4'>&#x2022;</div><div>titik<br />"
                      "</div></li></ul>"
                      "<table><tr><td style='border: 0.5px solid' rowspan='2' colspan='2'>m<br /></td>"
                      "<td style='border: 0.5px solid' rowspan='1' colspan='1'>c<br /></td></tr>"
                      "<tr><td style='border: 0.5px solid' rowspan='1' colspan='1'><b><u><sup>f<br /></b></u></sup></td></tr>"
                      "</table>");
  ASSERT_EQ(s.Ops.size(), 2u);
  EXPECT_EQ(s.Ops[0], (std::vector<std::string>{"A", "Jakarta<br />"}));
  // The question cell had already counted list.dec up to 2, yet the same list starts again at 1
  // here.
  EXPECT_EQ(s.Ops[1], (std::vector<std::string>{"B", "<u><i>x<br /></u></i><ul class='space-y-1'><li class='flex "
                                                       "items-center'><div class='w-4'>1. </div><div>y<br /></div></li></ul>"}))
      << "numbers run per list id within one cell";

  // the token is kept: a second reading asks for none
  reader->GetSoul(Context(), "doc-1_ok", storage.path(), kMediaDir);
  EXPECT_EQ(google.token_calls, 1);
}

TEST_F(GodocReader, DocumentFailures) {
  auto reader = reader::godoc::NewGodocProcessing(cfg);
  // Only the first id is sent, and it gets the 404. The other three are turned down beforehand,
  // and all four must end in a Failure with the same opening words.
  for (const std::string id : {"unknown-doc", "a/../b", "", "x?y"}) {
    SCOPED_TRACE(id);
    try {
      reader->GetSoul(Context(), id, storage.path(), kMediaDir);
      ADD_FAILURE() << "read";
    } catch (const domain::Failure& e) {
      // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
      // rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind("unable to retrieve data from document, ", 0), 0u) << e.what();
    }
  }
  // Works because unknown-doc comes first in the list: a later id that reached the documents
  // handler would have replaced it.
  EXPECT_EQ(google.last_doc, "unknown-doc") << "an id of other characters is never sent";
  EXPECT_TRUE(list_files(storage.path()).empty());
}

// The export's tables as the worker reads them, given no stored image: merged cells cover only
// positions the table has, however far their spans reach, and an export past the bounds is
// refused by name.
TEST(GodocExport, MergedCellsReachNoFurtherThanTheTableAndBoundsHold) {
  // Packs the job's input by hand, so the order of the body and the two numbers must match what
  // the job unpacks. OpenJobAnswer has to run before DecodeSouls, as both read on from the same
  // decoder. A refusal leaves this function as an exception.
  auto read = [](const std::string& body) {
    const std::string answer = reader::pool::Run(Context(), reader::jobs::kGodocReadJob, reader::pool::Encoder().str(body).u64(0).u64(0).bytes());
    reader::pool::Decoder in(answer);
    reader::jobs::OpenJobAnswer(in, "");
    return reader::jobs::DecodeSouls(in);
  };
  auto document = [](const std::string& content) { return R"({"body":{"content":[)" + content + "]}}"; };
  // Puts the given content into the SOAL cell of a table with two columns and five rows, one row
  // more than the four-row table that the test above sees passed over.
  auto question = [&](const std::string& qs) {
    std::vector<std::vector<std::string>> rows = {kv("TS", "ESY"), kv("KD", ""), kv("KJ", ""), kv("ABS", "")};
    rows.push_back({cell(para(run("SOAL\n"))), cell(qs)});
    return table(rows, 2);
  };
  // the first cell spans 1000 rows and 1000 columns of a table of three: it covers the rest
  const std::string nested = table({{cell(para(run("m\n")), 1000, 1000), cell(""), cell("")},
                                    {cell(""), cell(""), cell("")},
                                    {cell(""), cell("")}},
                                   3);
  auto souls = read(document(question(nested)));
  ASSERT_EQ(souls.size(), 1u);
  // The covered rows stay as empty <tr> elements, and the attributes keep the 1000 they were given
  // although the table is 3 by 3.
  EXPECT_EQ(souls[0].Qs, "<table><tr><td style='border: 0.5px solid' rowspan='1000' colspan='1000'>m<br /></td></tr>"
                         "<tr></tr><tr></tr></table>");

  // counts and spans past what an integer holds read as the nearest integer, not as whatever a
  // conversion makes of them: the table still counts as a question, its spans as the largest
  auto span = [](const std::string& content, const std::string& rs, const std::string& cs) {
    // Takes the spans as text, unlike cell(), so that numbers too large for an int can be written
    // into the JSON.
    return R"({"content":[)" + content + R"(],"tableCellStyle":{"rowSpan":)" + rs + R"(,"columnSpan":)" + cs + "}}";
  };
  // Spans end up between 1 and 1000: 1e300 reads as 1000 and -1e300 as 1. The first cell thus
  // covers one column, and the second cell is still written.
  const std::string inner = R"({"table":{"rows":1e300,"columns":-1e300,"tableRows":[{"tableCells":[)" +
                            span(para(run("h\n")), "1e300", "-1e300") + "," +
                            span("", "18446744073709551615", "6.9e21") + "]}]}}";
  std::string huge = question(inner);
  // Finds the outer table's count, since the inner table's is 1e300 and cannot match. The text is
  // 8 characters long, the length replaced below, and the check between them matters because
  // replace() throws at npos.
  const auto at = huge.find(R"("rows":5)");
  ASSERT_NE(at, std::string::npos);
  huge.replace(at, 8, R"("rows":6.9e21)");
  souls = read(document(huge));
  ASSERT_EQ(souls.size(), 1u);
  EXPECT_EQ(souls[0].Qs, "<table><tr><td style='border: 0.5px solid' rowspan='1000' colspan='1'>h<br /></td>"
                         "<td style='border: 0.5px solid' rowspan='1000' colspan='1000'></td></tr></table>");

  struct Refused {
    std::string name, body;
    const domain::DomainError& refusal;
  };
  std::string values = "[";
  // The loop includes the bound itself, so the array alone holds one value more than kJsonValues.
  // The tables below go one past their bound in the same way.
  for (std::uint64_t i = 0; i <= domain::DocumentBounds::kJsonValues; ++i) values += i ? ",0" : "0";
  std::string tables;
  for (std::uint64_t i = 0; i <= domain::DocumentBounds::kTables; ++i) tables += std::string(i ? "," : "") + R"({"table":{}})";
  // one row of 1,000 cells, then rows of one cell each spanning them all: every row costs the
  // table's width, and 4,001 such rows cost more than a document may
  std::vector<std::vector<std::string>> spanning(4001, {cell("", 1, 1000)});
  // resize keeps the spanning cell already there and adds 999 plain ones, giving the table its
  // real width of 1,000. Over 4,001 rows that makes 4,001,000 positions.
  spanning[0].resize(1000, cell(""));
  const std::vector<Refused> refused = {
      {"values", R"({"body":{"content":[]},"x":)" + values + "]}", domain::ErrDocumentTooManyElements},
      {"tables", document(tables), domain::ErrDocumentTooManyTables},
      {"merged cells", document(question(table(spanning, 1000))), domain::ErrDocumentTooManyCells},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      read(c.body);
      ADD_FAILURE() << "read";
    } catch (const domain::DomainError& e) {
      // Compares which refusal it is, so a document stopped by one of the other bounds fails the
      // case.
      EXPECT_TRUE(e.is(c.refusal)) << e.name() << ": " << e.what();
    }
  }
}

TEST_F(GodocReader, BrokenCredentialStopsStartUp) {
  write_file(creds / "broken.json", R"({"type":"service_account","client_email":"x","private_key":"nope"})");
  for (const std::string& file : {creds / "absent.json", creds / "broken.json"}) {
    config::Config c = cfg;
    c.Google.CredentialJson = file;
    // The failure must come from building the reader, before any document is asked for. One file
    // does not exist, and the other parses as JSON but holds a private key that is not PEM.
    EXPECT_THROW(reader::godoc::NewGodocProcessing(c), domain::Failure) << file;
  }
  config::Config off;
  // The same absent path made the constructor throw above, so what differs here is that the import
  // is off.
  off.Google.CredentialJson = creds / "absent.json";
  EXPECT_NO_THROW(reader::godoc::NewGodocProcessing(off)) << "the key file is not read with the import off";
}

TEST(GodocStartUp, ServerEndsWithCodeOne) {
  test::ServerProcess srv;
  srv.set("GOOGLE_DOC_ACTIVE", "true");
  srv.set("GOOGLE_CREDENTIAL", srv.dir() + "/no-such-key.json");
  // start() must report failure here, as the process is expected to end and not to begin serving.
  ASSERT_FALSE(srv.start(std::chrono::seconds(20)));
  auto code = srv.wait_exit(std::chrono::seconds(20));
  // No value would mean that the process was still running after the wait, so this is checked
  // before the code is read.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // Both outputs are joined because the test does not fix which of the two carries the message.
  EXPECT_NE((srv.stdout_text() + srv.stderr_text()).find("unable to read client secret file"), std::string::npos)
      << srv.stderr_text();
}

}  // namespace
