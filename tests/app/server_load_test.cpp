// The real binary under hostile clients and load: requests refused on their head, limits that
// hold, values that are never cut, deadlines counted from arrival, logging that never blocks and
// the descriptor limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/admin_fixture.hpp"

namespace cbt::admintest {
namespace {

using cbt::testing::HttpClient;
using cbt::testing::HttpResponse;
using namespace std::chrono_literals;

using cbt::testing::rss_kb;

// Regular files anywhere under a folder.
int files_under(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// The files left under a folder once the server's cleaning has run: an upload folder is removed
// on a worker after the answer is written, so the count is read again until it is `expected` or
// a generous bound has passed (a busy machine may run that worker late).
int files_left_under(const std::string& dir, int expected = 0) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  int n = files_under(dir);
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    n = files_under(dir);
  }
  return n;
}

// The head of a request with a body of `length` bytes, none of which is sent yet.
std::string head_of(const std::string& method, const std::string& target, const std::string& content_type,
                    std::uint64_t length, const std::string& token = "") {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
  return h + "\r\n";
}

TEST(ServerUnderLoad, UnauthenticatedBodiesAreRefusedOnTheirHead) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const unsigned short port = static_cast<unsigned short>(srv.process.port());

  // A 300 MiB upload without a token: answered after its first megabyte, nothing kept on disk.
  {
    HttpClient c("127.0.0.1", port, 5000);
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_raw(head_of("POST", "/api/v1/medias-bin", "multipart/form-data; boundary=BBB",
                                   300ull * 1024 * 1024)));
    std::string part = "--BBB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n";
    part += std::string(1024 * 1024, 'x');
    c.send_raw(part);
    auto r = c.read_response();
    ASSERT_TRUE(r) << "no answer before the body was sent";
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_TRUE(c.wait_closed(5000));
    EXPECT_EQ(files_left_under(srv.process.tmp_path()), 0);
  }

  // Sixteen 60 MiB JSON bodies with an unknown token: each answered at once, memory stays small.
  const long before = rss_kb(srv.process.pid());
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<HttpClient>("127.0.0.1", port, 5000));
    ASSERT_TRUE(clients.back()->connect());
    ASSERT_TRUE(clients.back()->send_raw(
        head_of("PATCH", "/api/v1/settings", "application/json", 60ull * 1024 * 1024, "nope")));
    clients.back()->send_raw("[" + std::string(2 * 1024 * 1024, ' '));
  }
  for (auto& c : clients) {
    auto r = c->read_response();
    ASSERT_TRUE(r) << "no answer before the body was sent";
    EXPECT_EQ(r->status, 400) << r->body;
  }
  const long after = rss_kb(srv.process.pid());
  EXPECT_LT(after - before, 64 * 1024) << "before " << before << " kB, after " << after << " kB";

  // A signed-in caller's body is still read whole.
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();
  auto r = srv.as(token, "PATCH", "/api/v1/settings", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

TEST(ServerUnderLoad, BodyAndUploadLimitsHoldOnEveryRoute) {
  CBT_REQUIRE_DB();
  RealServer srv;
  srv.process.set("SERVER_MAX_UPLOAD_SIZE", "1048576");
  srv.process.set("SERVER_MAX_BODY_SIZE", "1048576");
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();
  const int stored_before = files_under(srv.process.storage_path());

  // Each is answered on its head: the client never gets to send the body.
  auto refused_on_head = [&](const std::string& target, const std::string& type, std::uint64_t length) {
    HttpClient c("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 5000);
    if (!c.connect() || !c.send_raw(head_of("POST", target, type, length, token))) return 0;
    auto r = c.read_response();
    return r ? r->status : 0;
  };
  EXPECT_EQ(refused_on_head("/api/v1/medias-bin", "multipart/form-data; boundary=B", 20ull * 1024 * 1024), 413)
      << srv.process.stderr_text();
  // The media route's own JSON limit is larger; the server's cap still holds.
  EXPECT_EQ(refused_on_head("/api/v1/medias", "application/json", 2ull * 1024 * 1024), 413);

  // A chunked upload (no length told) is cut off at the cap as it arrives.
  const std::string boundary = "xYzBoundary42";
  HttpClient c("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 5000);
  ASSERT_TRUE(c.connect());
  std::string body =
      cbt::testing::multipart_body(boundary, {{"file", "a.png", std::string(3 * 1024 * 1024, 'x'), "image/png"}});
  std::string req = "POST /api/v1/medias-bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  c.send_raw(req);
  for (std::size_t off = 0; off < body.size(); off += 256 * 1024) {
    std::string piece = body.substr(off, 256 * 1024);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    if (!c.send_raw(std::string(len) + piece + "\r\n")) break;
  }
  c.send_raw("0\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_EQ(files_under(srv.process.storage_path()), stored_before);
  EXPECT_EQ(files_left_under(srv.process.tmp_path()), 0);

  // Under the caps nothing changes.
  r = srv.as(token, "PATCH", "/api/v1/settings", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// A size refusal is told in the API's envelope, naming the limit and what to do: on the head when
// the length says so (the client never sends the body), as the bytes arrive when it does not.
TEST(ServerUnderLoad, SizeRefusalsNameTheLimitAndWhatToDo) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();
  const unsigned short port = static_cast<unsigned short>(srv.process.port());
  const int stored_before = files_under(srv.process.storage_path());
  auto expect_told = [](const std::optional<HttpResponse>& r, const std::vector<std::string>& words,
                        const std::string& what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 413) << what << ": " << r->body;
    const std::string* type = r->header("Content-Type");
    EXPECT_TRUE(type && type->starts_with("application/json")) << what;
    auto v = boost::json::parse(r->body);
    ASSERT_TRUE(v.is_object()) << what << ": " << r->body;
    EXPECT_EQ(v.at("code"), "01") << what;
    const std::string message(v.at("message").as_string());
    for (const auto& w : words) EXPECT_NE(message.find(w), std::string::npos) << what << ": " << message;
  };
  struct OnHead {
    std::string what, target, type;
    std::uint64_t length;
    std::vector<std::string> words;
  } heads[] = {
      // The participant's essay picture: before the guards, so before any token is looked at.
      {"a 13.9 MB phone photo as an essay picture", "/api/v1/ujian-peserta/upload", "application/json", 13'900'000,
       {"8 MiB", "phone's usual size"}},
      {"a participant's photo", "/api/v1/pesertas", "application/json", 9ull << 20, {"8 MiB", "phone's usual size"}},
      {"a school year's photo zip", "/api/v1/pesertas-photos", "multipart/form-data; boundary=B", 920'000'000,
       {"512 MiB", "send the zip in parts"}},
      {"a workbook past the uploads' limit", "/api/v1/pesertas-master", "multipart/form-data; boundary=B",
       920'000'000, {"512 MiB", "the most this route takes"}},
  };
  for (const auto& h : heads) {
    HttpClient c("127.0.0.1", port, 5000);
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send_raw(head_of("POST", h.target, h.type, h.length, h.what.starts_with("a 13") ? "" : token)));
    expect_told(c.read_response(), h.words, h.what);
  }

  // Without a length: refused once the bytes pass the limit (the media library's 64 MiB).
  HttpClient c("127.0.0.1", port, 5000);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send_raw("POST /api/v1/medias HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece(1 << 20, 'A');
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
  const std::string open = "{\"media\":\"data:image/png;base64,";
  c.send_raw(std::string(len) + open + piece.substr(open.size()) + "\r\n");
  for (int i = 0; i < 70; ++i)
    if (!c.send_raw(std::string(len) + piece + "\r\n")) break;
  expect_told(c.read_response(), {"64 MiB", "phone's usual size"}, "a chunked data URL");
  EXPECT_EQ(files_under(srv.process.storage_path()), stored_before);
}

TEST(ServerUnderLoad, Http11WithoutHostIsABadRequest) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  HttpClient c("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 5000);
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.send_raw("GET /api/v1/matrix HTTP/1.1\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // HTTP/1.0 needs none.
  HttpClient c10("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 5000);
  ASSERT_TRUE(c10.connect());
  ASSERT_TRUE(c10.send_raw("GET /api/v1/matrix HTTP/1.0\r\n\r\n"));
  r = c10.read_response();
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 400);
}

std::string sql_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

TEST(ServerUnderLoad, ValuesHoldingNulAreRefusedNeverCut) {
  CBT_REQUIRE_DB();
  RealServer srv;
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();
  const std::string id = util::NewUUID();
  const std::string kode = "N" + id.substr(0, 8);
  test::run_sql("INSERT INTO jurusans (id, kode, nama) VALUES (" + sql_quote(id) + ", " + sql_quote(kode) + ", 'Nul');");

  // a path id
  auto r = srv.as(token, "DELETE", "/api/v1/jurusans/" + id + "%00x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(test::run_sql("SELECT count(*) FROM jurusans WHERE id = " + sql_quote(id)), "1");

  // a JSON text
  r = srv.as(token, "PUT", "/api/v1/jurusans/" + id, "{\"kode\":\"" + kode + "\",\"name\":\"Cut\\u0000here\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(test::run_sql("SELECT nama FROM jurusans WHERE id = " + sql_quote(id)), "Nul");
  // a query value
  r = srv.as(token, "GET", "/api/v1/jurusans-select?q=a%00b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;

  // a form field
  const std::string boundary = "nulBoundary";
  const int stored_before = files_under(srv.process.storage_path());
  r = srv.as(token, "POST", "/api/v1/medias-bin",
             cbt::testing::multipart_body(boundary, {{"parent_id", "", std::string("a\0b", 3), ""},
                                                     {"file", "a.png", "png bytes", "image/png"}}),
             "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(files_under(srv.process.storage_path()), stored_before);

  // a sign-in whose e-mail is followed by U+0000 and junk
  const std::string uid = util::NewUUID();
  const std::string email = "nul-" + uid + "@sekolah.test";
  test::run_sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + uid + "', 'Nul', '" +
                email + "', '" + util::HashPassword("rahasia-123", 4) + "', 'EVIL', now());");
  r = srv.call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
               "{\"email\":\"" + email + "\\u0000junk\",\"password\":\"rahasia-123\"}");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200) << r->body;
  r = srv.call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
               "{\"email\":\"" + email + "\",\"password\":\"rahasia-123\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  test::run_sql("DELETE FROM personal_access_tokens WHERE tokenable_id = '" + uid + "'; DELETE FROM users WHERE id = '" +
                uid + "';");

  test::run_sql("DELETE FROM jurusans WHERE id = " + sql_quote(id));
}

// Bytes that are not UTF-8 are refused at the edge as U+0000 is: a path id (raw or percent-encoded,
// the byte-flipped id of a fuzzer among them), a query value, a multipart text field. None of them
// reaches the database (whose refusal would be a 500 with its own text). JSON texts are bound
// with U+FFFD in place of such bytes, and every access-log line, those of the refused requests
// included, parses as JSON up to its unquoted latency.
TEST(ServerUnderLoad, ValuesThatAreNotUtf8AreRefusedAndLoggedAsJson) {
  CBT_REQUIRE_DB();
  RealServer srv;
  srv.process.set("SERVER_LOG_REQ_ACTIVE", "true");
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const std::string token = srv.head_master();
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();
  const std::string id = util::NewUUID();
  const std::string kode = "U" + id.substr(0, 8);
  test::run_sql("INSERT INTO jurusans (id, kode, nama) VALUES (" + sql_quote(id) + ", " + sql_quote(kode) + ", 'Utf');");
  std::string flipped = id;
  flipped[3] = static_cast<char>(flipped[3] ^ 0x80);  // one byte flipped: no longer UTF-8

  const std::string boundary = "utf8Boundary";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  const int stored_before = files_under(srv.process.storage_path());
  struct Case {
    const char* what;
    std::string method, target, body, content_type;
  };
  const std::vector<Case> cases = {
      {"raw path id", "GET", "/api/v1/evaluations/" + flipped, "", ""},
      {"encoded path id", "DELETE", "/api/v1/jurusans/" + id + "%FF", "", ""},
      {"path id with a surrogate", "DELETE", "/api/v1/jurusans/%ED%A0%80" + id, "", ""},
      {"cut sequence in a query value", "GET", "/api/v1/jurusans-select?q=a%C3", "", ""},
      {"overlong form in a query value", "GET", "/api/v1/jurusans-select?q=%C0%AF", "", ""},
      {"query key", "GET", "/api/v1/jurusans-select?%FE=1", "", ""},
      {"multipart text field", "POST", "/api/v1/medias-bin",
       cbt::testing::multipart_body(boundary, {{"parent_id", "", "a\xFF" "b", ""},
                                               {"file", "a.png", "png bytes", "image/png"}}),
       multipart},
      // An urlencoded body is read by no route: never bound, so never sent on.
      {"urlencoded field", "POST", "/api/v1/medias-bin", "parent_id=%FF", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    auto r = srv.as(token, c.method, c.target, c.body, c.content_type.empty() ? "application/json" : c.content_type);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what << ": " << r->body;
  }
  EXPECT_EQ(test::run_sql("SELECT nama FROM jurusans WHERE id = " + sql_quote(id)), "Utf");
  EXPECT_EQ(files_under(srv.process.storage_path()), stored_before);

  // A JSON text: an escaped lone surrogate is malformed JSON (a body that cannot be bound), and
  // each invalid byte is stored as U+FFFD.
  auto r = srv.as(token, "PUT", "/api/v1/jurusans/" + id, "{\"kode\":\"" + kode + "\",\"name\":\"a\\ud800\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  r = srv.as(token, "PUT", "/api/v1/jurusans/" + id, "{\"kode\":\"" + kode + "\",\"name\":\"a\xFF" "b\xC3" "c\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(test::run_sql("SELECT nama FROM jurusans WHERE id = " + sql_quote(id)),
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");

  // One access-log line per request above (the sign-in included), each JSON up to its latency.
  const std::size_t expected = cases.size() + 3;
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && lines.size() < expected; ++i) {
    lines.clear();
    std::istringstream out(srv.process.stdout_text());
    for (std::string line; std::getline(out, line);)
      if (line.rfind("{\"time\":", 0) == 0) lines.push_back(line);
    if (lines.size() < expected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines.size(), expected) << srv.process.stdout_text();
  bool saw_flipped = false;
  for (const auto& line : lines) {
    const auto cut = line.find(",\"latency\":");
    ASSERT_NE(cut, std::string::npos) << line;
    boost::system::error_code ec;
    auto v = boost::json::parse(line.substr(0, cut) + "}", ec);  // strict: refuses invalid UTF-8
    ASSERT_FALSE(ec) << line;
    const auto& o = v.as_object();
    EXPECT_TRUE(o.at("ip").is_string() && o.at("method").is_string() && o.at("status").is_int64()) << line;
    std::string path(o.at("path").as_string());
    std::string want = "/api/v1/evaluations/" + flipped.substr(0, 3) + "\xEF\xBF\xBD" + flipped.substr(4);
    if (path == want) {
      saw_flipped = true;
      EXPECT_EQ(o.at("status").as_int64(), 400) << line;
      EXPECT_EQ(std::string(o.at("ip").as_string()), "127.0.0.1") << line;
    }
  }
  EXPECT_TRUE(saw_flipped) << srv.process.stdout_text();
  test::run_sql("DELETE FROM jurusans WHERE id = " + sql_quote(id));
}

// A database of this test's own (schema and seed rows), so that locking its tables stalls no
// other test of the shared one.
class PrivateDatabase {
 public:
  PrivateDatabase() : name_("cbt_load_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)) {
    ok_ = test::try_sql("CREATE DATABASE " + name_ + ";", "postgres").status == 0 &&
          test::try_sql(std::string("\\i ") + CBT_SOURCE_DIR + "/db/schema.sql\n\\i " + CBT_SOURCE_DIR +
                            "/db/seed.sql\n",
                        name_)
                  .status == 0;
  }
  ~PrivateDatabase() { test::try_sql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);", "postgres"); }
  const std::string& name() const { return name_; }
  // Starts the server on this database.
  bool serve(RealServer& srv) {
    if (!ok_) return false;
    srv.process.set("DB_NAME", name_);
    return srv.start();
  }

  // A head master of this database, signed in through the server; "" when that failed.
  std::string head_master(RealServer& srv) {
    const std::string email = "admin-" + util::NewUUID() + "@sekolah.test";
    test::run_sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + util::NewUUID() +
                      "', 'Kepala', '" + email + "', '" + util::HashPassword("rahasia-123", 4) + "', 'EVIL', now());",
                  name_);
    auto r = srv.call("POST", "/api/v1/token/generate", {{"Content-Type", "application/json"}},
                      "{\"email\":\"" + email + "\",\"password\":\"rahasia-123\"}");
    if (!r || r->status != 200) return "";
    auto v = json::parse(r->body);
    if (!v || !v->is_object() || !v->as_object().contains("data")) return "";
    const auto& d = v->at("data");
    return d.is_object() && d.as_object().contains("token") && d.at("token").is_string()
               ? std::string(d.at("token").get_string())
               : "";
  }

  // Holds an exclusive lock on `table` from another session until release().
  void lock(const std::string& table) {
    locker_ = std::thread([this, table] {
      test::try_sql("BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60); COMMIT;", name_);
    });
    for (int i = 0; i < 100; ++i) {
      if (test::run_sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = " +
                        sql_quote(table) + " AND l.mode = 'AccessExclusiveLock' AND l.granted",
                        name_) != "0")
        return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Whether a session waits for the lock on `table` within 30 s (the request sent is held there).
  bool await_waiter(const std::string& table) {
    for (int i = 0; i < 600; ++i) {
      if (test::run_sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = " +
                            sql_quote(table) + " AND NOT l.granted",
                        name_) != "0")
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void release() {
    test::try_sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + sql_quote(name_) +
                      " AND query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid();",
                  "postgres");
    if (locker_.joinable()) locker_.join();
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::string name_;
  bool ok_ = false;
  std::thread locker_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(ServerUnderLoad, GuardsRunUnderTheRequestDeadline) {
  CBT_REQUIRE_DB();
  PrivateDatabase db;
  RealServer srv;
  ASSERT_TRUE(db.serve(srv)) << srv.process.stderr_text();

  db.lock("personal_access_tokens");
  auto t0 = std::chrono::steady_clock::now();
  HttpClient c("127.0.0.1", static_cast<unsigned short>(srv.process.port()), 40000);
  auto r = c.request("GET", "/api/v1/jurusans-select", {{"Authorization", "Bearer unknown-token"}});
  const double took = seconds_since(t0);
  db.release();
  ASSERT_TRUE(r) << "no answer after " << took << " s";
  EXPECT_EQ(r->status, 400) << r->body;
  // At the guards' 15 s, with room for a busy machine; guards without the deadline would wait at
  // the lock until the client's 40 s.
  EXPECT_LT(took, 25.0);
}

TEST(ServerUnderLoad, AFullQueueIsRefusedInTimeAndNothingRunsLate) {
  CBT_REQUIRE_DB();
  PrivateDatabase db;
  RealServer srv;
  srv.process.set("SERVER_WORKER_THREADS", "1");
  ASSERT_TRUE(db.serve(srv)) << srv.process.stderr_text();
  const std::string token = db.head_master(srv);
  ASSERT_FALSE(token.empty()) << srv.process.stderr_text();

  db.lock("jurusans");
  const std::string first = "Q" + util::NewUUID().substr(0, 8), second = "Q" + util::NewUUID().substr(0, 8);
  std::optional<HttpResponse> busy_answer;
  std::thread blocked([&] {
    busy_answer = srv.as(token, "POST", "/api/v1/jurusans", "{\"kode\":\"" + first + "\",\"name\":\"A\"}");
  });
  // the one worker now waits on the lock
  EXPECT_TRUE(db.await_waiter("jurusans")) << "the first save never reached the lock";
  auto t0 = std::chrono::steady_clock::now();
  auto r = srv.as(token, "POST", "/api/v1/jurusans", "{\"kode\":\"" + second + "\",\"name\":\"B\"}");
  const double took = seconds_since(t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503) << r->body;
  EXPECT_TRUE(r->header("Retry-After"));
  EXPECT_LT(took, 10.0);  // at the queue's 5 s, with room for a busy machine

  db.release();
  blocked.join();
  ASSERT_TRUE(busy_answer);
  EXPECT_EQ(busy_answer->status, 200) << busy_answer->body;
  std::this_thread::sleep_for(500ms);
  auto count = [&](const std::string& kode) {
    return test::run_sql("SELECT count(*) FROM jurusans WHERE kode = " + sql_quote(kode), db.name());
  };
  EXPECT_EQ(count(first), "1");
  EXPECT_EQ(count(second), "0");
  // Once the worker is free again, requests are served as before.
  r = srv.as(token, "GET", "/api/v1/jurusans-select");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The refusal is in the access log like any answered request.
  const std::string log = srv.process.stdout_text();
  EXPECT_NE(log.find(R"("method":"POST","path":"/api/v1/jurusans","status":503,)"), std::string::npos) << log;
}

// Standard output as a pipe that the test holds open (and never reads) or closes.
class StdoutPipe {
 public:
  explicit StdoutPipe(const std::string& dir) : path_(dir + "/stdout.txt") {
    ::mkfifo(path_.c_str(), 0600);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~StdoutPipe() { close(); }
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// How many of `n` requests on one kept-alive connection are answered (each within 3 s).
int answered(unsigned short port, int n) {
  HttpClient c("127.0.0.1", port, 3000);
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto r = c.request("GET", "/api/v1/matrix");
    if (r && r->status == 200) ++ok;
  }
  return ok;
}

TEST(ServerUnderLoad, AStalledOrClosedStandardOutputStopsNothing) {
  CBT_REQUIRE_DB();
  for (bool close_it : {false, true}) {
    RealServer srv;
    srv.process.set("SERVER_LOG_REQ_ACTIVE", "true");
    StdoutPipe out(srv.process.dir());
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
    if (close_it) out.close();
    const unsigned short port = static_cast<unsigned short>(srv.process.port());
    // Far more access-log bytes than a pipe holds.
    EXPECT_EQ(answered(port, 1500), 1500) << (close_it ? "closed" : "stalled");
    EXPECT_TRUE(srv.process.running()) << (close_it ? "closed" : "stalled");
  }
}

TEST(ServerUnderLoad, TheOpenFileLimitIsRaisedAtStartUp) {
  CBT_REQUIRE_DB();
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RealServer srv;
  const bool started = srv.start();
  ::setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_TRUE(started) << srv.process.stderr_text();

  std::ifstream in("/proc/" + std::to_string(srv.process.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      fields >> soft >> hard;
    }
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max));
}

// At its open-file limit the server keeps answering: it holds no more client connections than
// the limit leaves room for beside the database, files and parse workers, and each connection past
// that closes the longest-idle kept-alive one, so a new request is answered at once instead of
// waiting in the listen backlog until an idle connection times out.
TEST(ServerUnderLoad, AtItsOpenFileLimitIdleConnectionsMakeRoomForNewOnes) {
  CBT_REQUIRE_DB();
  constexpr unsigned kLimit = 256;
  RealServer srv;
  srv.process.set_open_file_limit(kLimit);
  ASSERT_TRUE(srv.start()) << srv.process.stderr_text();
  const unsigned short port = static_cast<unsigned short>(srv.process.port());

  // The warning says what the limit makes of connections.
  std::string held_text;
  for (int i = 0; i < 100 && held_text.empty(); ++i) {
    const std::string out = srv.process.stderr_text();
    const std::string key = "open-file limit " + std::to_string(kLimit) + " is below 20000: at most ";
    if (auto at = out.find(key); at != std::string::npos)
      held_text = out.substr(at + key.size(), out.find(' ', at + key.size()) - at - key.size());
    else
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(held_text.empty()) << srv.process.stderr_text();
  const int most = std::stoi(held_text);
  EXPECT_GT(most, 16);
  EXPECT_LT(most, static_cast<int>(kLimit));
  EXPECT_NE(srv.process.stderr_text().find("closes the longest-idle kept-alive one"), std::string::npos);

  // Twice the limit in kept-alive connections, each answered and then left idle: every one is
  // answered at once, however many the server holds already.
  constexpr int kHeld = 2 * static_cast<int>(kLimit);
  std::vector<std::unique_ptr<HttpClient>> held;
  int slow = 0;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<HttpClient>("127.0.0.1", port, 3000));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = held.back()->request("GET", "/api/v1/matrix");
    ASSERT_TRUE(r && r->status == 200) << "connection " << i << ": " << (r ? r->status : 0);
    if (std::chrono::steady_clock::now() - t0 > 1s) ++slow;
  }
  EXPECT_EQ(slow, 0);
  // The longest idle went, the newest stayed: the server holds no more than its budget (the last
  // closes are on their way a moment after the last answer).
  const auto closed = [&] {
    int n = 0;
    for (auto& c : held) n += c->wait_closed(0) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 200 && closed() < kHeld - most; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(closed(), kHeld - most);
  EXPECT_TRUE(held.front()->wait_closed(0));
  EXPECT_FALSE(held.back()->wait_closed(0));

  // Requests that need the database and a descriptor of their own (a sign-in) are answered at
  // once beside the held connections, on fresh connections and on a held one.
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(srv.head_master().empty()) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << i;
  }
  auto again = held.back()->request("GET", "/api/v1/matrix");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(srv.process.running());
}

}  // namespace
}  // namespace cbt::admintest
