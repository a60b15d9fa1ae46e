/*
 * Runs a real server on a local port and talks to it over sockets, to check what a client sees:
 * limits, malformed input, timeouts, connection reuse and the shape of answers. A test builds a
 * TestServer, adds its routes, calls start(), and then sends requests through the server's own
 * helpers or through a separate HttpClient when exact bytes or the life of the connection matter.
 * Uploads go to a folder shared by the whole test binary. Several tests check that this folder is
 * empty again, so a file left behind by one test can fail another.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "http/middleware.hpp"
#include "test_server.hpp"

namespace cbt::http {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::TestServer;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uploads land under TMPDIR: point it at a folder of this test binary's own.
class UploadDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps test binaries running at the same time apart. The system's temporary
    // folder is looked up before TMPDIR is changed, so the new folder sits inside the original
    // one.
    dir = fs::temp_directory_path() / ("cbt-http-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Static so that tests can compare paths with it without holding the environment object.
  static inline fs::path dir;
};
// Registered while globals are initialised, which is before the tests run, so TMPDIR is set before
// a server starts. GoogleTest owns the object and deletes it.
const auto* const kUploadEnv = ::testing::AddGlobalTestEnvironment(new UploadDir);

bool upload_dir_empty() { return fs::is_empty(UploadDir::dir); }

// The size comes first, so a test can check the length of a large body from its first few
// characters: 1024 bytes answer "1024:" and then the data.
Handler echo_body() {
  return [](Request& req, Response& res) { res.text(200, std::to_string(req.body.size()) + ":" + req.body); };
}

TEST(Server, BodyLimitsAnswer413) {
  TestServer s;
  RouteOptions small;
  // Two separate limits: 1024 for an ordinary body and 2048 for uploaded files. The 2000-byte file
  // below goes through although it is over the first.
  small.body_limit = 1024;
  small.upload_limit = 2048;
  s.router().post("/echo", {}, echo_body(), small);
  s.router().post("/upload", {}, [](Request& req, Response& res) { res.text(200, std::to_string(req.files.size())); },
                  small);
  s.start();

  auto r = s.call("POST", "/echo", {}, std::string(1024, 'a'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, 5), "1024:");
  // One byte more than the request before it, which shows that the limit itself is still allowed.
  r = s.call("POST", "/echo", {}, std::string(1025, 'a'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Request Entity Too Large");

  // A chunked body has no length up front: refused once it grows past the limit.
  HttpClient c("127.0.0.1", s.port);
  ASSERT_TRUE(c.connect());
  std::string chunk(800, 'b');
  std::ostringstream raw;
  // std::hex stays in force for the rest of the stream, so both chunk sizes are written as 320,
  // which is 800. Together the chunks hold 1600 bytes: the first fits under 1024 and the second
  // goes over.
  raw << "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      << std::hex << chunk.size() << "\r\n" << chunk << "\r\n" << chunk.size() << "\r\n" << chunk << "\r\n0\r\n\r\n";
  c.send_raw(raw.str());
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The rest of a refused body is not worth reading, so the connection cannot be reused and the
  // server ends it.
  EXPECT_TRUE(c.wait_closed(3000));

  // Multipart: the file bytes are bounded by the upload limit.
  std::string boundary = "zzBOUNDzz";
  testing::HeaderList mp{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  r = s.call("POST", "/upload", mp, cbt::testing::multipart_body(boundary, {{"f", "a.bin", std::string(2000, 'x'), ""}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1");
  // Each file is under 2048 by itself, but together they hold 3000 bytes: the limit is on the sum
  // within a request.
  r = s.call("POST", "/upload", mp,
             cbt::testing::multipart_body(boundary, {{"f", "a.bin", std::string(1500, 'x'), ""},
                                                     {"g", "b.bin", std::string(1500, 'y'), ""}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The first file was within the limit, so it may already have been on disk when the second was
  // refused; it has to go too.
  EXPECT_TRUE(upload_dir_empty());

  // A body for a path that no route serves is not taken in at all.
  HttpClient u("127.0.0.1", s.port);
  ASSERT_TRUE(u.connect());
  // Announces 100 MB and sends only the first delimiter. The answer can arrive only if the server
  // decides without waiting for the rest.
  u.send_raw("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
             "\r\nContent-Length: 100000000\r\n\r\n--" + boundary + "\r\n");
  r = u.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(u.wait_closed(5000));
  EXPECT_TRUE(upload_dir_empty());
}

TEST(Server, MultipartFilesStayApartInsideTheirFolderAndGoAway) {
  TestServer s;
  // The handler can run for several requests at once in the second half of the test, and they all
  // append to the same two vectors.
  std::mutex mu;
  std::vector<UploadedFile> seen;
  std::vector<std::string> contents;
  s.router().post("/upload", {}, [&](Request& req, Response& res) {
    std::lock_guard lk(mu);
    for (const auto& f : req.files) {
      seen.push_back(f);
      // Read here because the files are removed once the request is done; afterwards only the
      // copied names and paths are left to compare.
      contents.push_back(slurp(f.path));
    }
    res.text(200, req.form_value("kelas") ? *req.form_value("kelas") : "-");
  });
  s.start();

  std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string body = cbt::testing::multipart_body(boundary, {{"kelas", "", "XII IPA 1", ""},
                                                             {"file", "../../../etc/cron.d/x.xlsx", "first", ""},
                                                             {"file", "x.xlsx", "second", ""}});
  // The boundary is quoted here and bare in the parallel calls below; both spellings have to work.
  auto r = s.call("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=\"" + boundary + "\""}}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "XII IPA 1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
  for (const auto& f : seen) {
    EXPECT_EQ(f.filename, "x.xlsx");
    // Two levels up from the file is the upload folder: each request gets its own folder directly
    // inside it, and the "../" parts of the client's name have no effect.
    EXPECT_EQ(fs::path(f.path).parent_path().parent_path(), UploadDir::dir) << f.path;
    EXPECT_FALSE(fs::exists(f.path));  // removed once the request was done
  }
  EXPECT_NE(seen[0].path, seen[1].path);
  EXPECT_TRUE(upload_dir_empty());

  // Same name twice in parallel: each request sees only its own bytes.
  std::vector<std::future<std::optional<cbt::testing::HttpResponse>>> calls;
  // The index is captured by value because the loop changes it while earlier tasks are still
  // running. Each body is "n" plus its index, so mixed-up contents would show.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return s.call("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                    cbt::testing::multipart_body(boundary, {{"file", "same.txt", "n" + std::to_string(i), ""}}));
    }));
  // Waiting for all the answers also means that the handlers have finished appending before
  // contents is sorted and read.
  for (auto& c : calls) ASSERT_TRUE(c.get());
  std::sort(contents.begin(), contents.end());
  // Two from the first request plus eight from the parallel ones.
  EXPECT_EQ(contents.size(), 10u);
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(std::binary_search(contents.begin(), contents.end(), "n" + std::to_string(i)));
  EXPECT_TRUE(upload_dir_empty());
}

TEST(Server, MalformedRequestsGet4xxAndTheConnectionEnds) {
  TestServer s;
  s.router().post("/echo", {}, echo_body());
  // Answers GET for any path, so a malformed GET that slipped through would come back as 200 and
  // not as a 404 that might pass for a refusal.
  s.router().get("/*", {}, [](Request&, Response& res) { res.text(200, "ok"); });
  s.start();
  struct Case {
    // Most cases break one rule each: the request line, the version, a header without a colon, a
    // target without a slash, or the framing. Two different Content-Length values are refused
    // because the end of the body would be ambiguous. The last one has a header of 100 KiB and
    // gets 431.
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET noslash HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    HttpClient cl("127.0.0.1", s.port);
    auto r = testing::raw_exchange(cl, c.raw);
    // Only the first 40 characters go into a failure message, as one of the requests is over 100
    // KiB long.
    ASSERT_TRUE(r) << c.raw.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 40);
    EXPECT_TRUE(cl.wait_closed(3000)) << c.raw.substr(0, 40);
  }
  // A new request after all the bad ones shows that they cost their own connections and not the
  // server.
  auto r = s.get("/still-alive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// A catch-all registered first (the front ends' "/*") says on the head which paths it answers;
// for the others the route that answers sets the body limit and runs its guards before a body
// byte is read, for GET as for any method.
TEST(Server, TheAnsweringRouteDecidesOnTheHeadBehindACatchAll) {
  TestServer s;
  RouteOptions pages;
  // Has to agree with the handler below: it says from the head alone whether this route will
  // answer, and the handler falls through for the same paths that it turns down.
  pages.serve_inline = [](const Request& req) { return req.path == "/page"; };
  s.router().get("/*", {}, [](Request& req, Response& res) {
    if (req.path != "/page") {
      res.fall_through = true;
      return;
    }
    res.text(200, "page");
  }, pages);
  const Middleware refuse = [](Request&, Response& res, const Next&) { res.bare(401); };
  RouteOptions small;
  small.body_limit = 16;
  s.router().get("/api/guarded", {refuse}, echo_body());
  s.router().get("/api/small", {}, echo_body(), small);
  s.start();
  struct Case {
    std::string raw;
    int status;
    // Whether the server ends the connection after answering. The first two announce a body that
    // is never sent, so the answer must come from the head, and the unread body rules out reuse.
    bool closes;
  } cases[] = {
      {"GET /api/guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n", 401, true},
      {"GET /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413, true},
      {"GET /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 200, false},
      {"GET /page HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 200, false},
      {"HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
  };
  for (const auto& c : cases) {
    HttpClient cl("127.0.0.1", s.port, 3000);
    ASSERT_TRUE(cl.connect());
    ASSERT_TRUE(cl.send_raw(c.raw));
    // A HEAD answer can state a Content-Length without sending a body, so the client has to be
    // told not to wait for one.
    auto r = cl.read_response(c.raw.starts_with("HEAD"));
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->status, c.status) << c.raw;
    if (c.closes) {
      EXPECT_TRUE(cl.wait_closed(3000)) << c.raw;
    } else {
      // Still open after 200 ms counts as kept; the two body bytes were consumed and are not taken
      // for the start of another request.
      EXPECT_FALSE(cl.wait_closed(200)) << c.raw;
    }
  }
}

TEST(Server, ClientDroppingMidBodyFreesEverything) {
  TestServer s;
  // Atomic because the handler would run on a server thread while the test reads the counter.
  std::atomic<int> handled{0};
  s.router().post("/upload", {}, [&](Request&, Response& res) {
    ++handled;
    res.text(200, "x");
  });
  s.router().get("/ping", {}, [](Request&, Response& res) { res.text(200, "pong"); });
  s.start();
  std::string boundary = "b0undary";
  for (int i = 0; i < 20; ++i) {
    HttpClient c("127.0.0.1", s.port);
    ASSERT_TRUE(c.connect());
    // The part is opened and given 100000 bytes of the 10000000 announced, so a file is under way
    // when the client leaves and the request can never be complete.
    std::string part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                       std::string(100000, 'q');
    c.send_raw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
               "\r\nContent-Length: 10000000\r\n\r\n" + part);
    c.close();
  }
  auto r = s.get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
  // An upload cut short must not reach the handler, not even with the part of the file that did
  // arrive.
  EXPECT_EQ(handled.load(), 0);
  // The half-written files and their folders are gone once the server notices the drops.
  for (int i = 0; i < 100 && !upload_dir_empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(upload_dir_empty());
}

TEST(Server, StalledClientsAreClosed) {
  ServerOptions o;
  // Short enough for the test to wait out, and far below the 3 seconds allowed for each case.
  o.idle_timeout = 300ms;
  TestServer s(o);
  s.router().post("/echo", {}, echo_body());
  s.start();
  // One case for each place a client can stop: before the first byte, inside the header, inside
  // the body, and between two requests.
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"half a header", "GET /echo HTTP/1.1\r\nHost: x\r\n"},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle after an answer", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"},
  };
  for (const auto& c : cases) {
    HttpClient cl("127.0.0.1", s.port);
    ASSERT_TRUE(cl.connect());
    cl.send_raw(c.sent);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(cl.wait_closed(5000)) << c.what;
    // wait_closed() gets longer than this bound, so a late close fails here with its time and is
    // not mistaken for no close at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.what;
  }
}

TEST(Server, KeepAlivePipeliningHeadAndExpectContinue) {
  TestServer s;
  s.router().post("/echo", {}, echo_body());
  s.router().get("/hello", {}, [](Request& req, Response& res) { res.text(200, "hi " + req.query_or("n", "?")); });
  s.start();

  HttpClient c("127.0.0.1", s.port);
  // Both requests use the same client, so the second one relies on the connection staying open.
  auto a = c.request("GET", "/hello?n=1");
  auto b = c.request("POST", "/echo", {}, "abc");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hi 1");
  EXPECT_EQ(b->body, "3:abc");
  // Two requests in one write are answered in order.
  c.send_raw("GET /hello?n=x%20y HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?n=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  a = c.read_response();
  b = c.read_response();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hi x y");
  EXPECT_EQ(b->body, "hi 2");
  auto h = c.request("HEAD", "/hello");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // HEAD reports the length GET would have sent: "hi ?" is 4 bytes, with "?" standing in for the
  // missing n.
  EXPECT_EQ(*h->header("Content-Length"), "4");
  EXPECT_TRUE(c.request("GET", "/hello"));  // the HEAD answer had no body in the way

  // HTTP/1.0 without keep-alive is closed after the answer.
  HttpClient old("127.0.0.1", s.port);
  ASSERT_TRUE(old.connect());
  // Also sent without a Host header, which HTTP/1.0 does not require.
  old.send_raw("GET /hello HTTP/1.0\r\n\r\n");
  auto r = old.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi ?");
  EXPECT_TRUE(old.wait_closed(3000));

  HttpClient e("127.0.0.1", s.port);
  ASSERT_TRUE(e.connect());
  // Only the head goes out. The client holds the body back until the interim 100 arrives, so a
  // server that waited for the body first would leave both sides waiting.
  e.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = e.read_head(false);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  e.send_raw("data");
  r = e.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "4:data");

  // An HTTP/1.0 client knows no interim answer: its Expect is ignored, and the first answer it
  // reads is the final one.
  HttpClient e10("127.0.0.1", s.port);
  ASSERT_TRUE(e10.connect());
  // Here the body is sent at once, as this client is not going to wait for permission.
  e10.send_raw("POST /echo HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\ndata");
  auto first = e10.read_head(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(e10.wait_closed(3000));
}

// A request to a proxy names its target in absolute form; the server reads its path and query as
// it would those of the origin form, whatever the case of the scheme.
TEST(Server, AbsoluteFormTargetsKeepTheirPathAndQuery) {
  TestServer s;
  s.router().get("/hello", {}, [](Request& req, Response& res) { res.text(200, "hello " + req.query_or("n", "?")); });
  s.router().get("/", {}, [](Request& req, Response& res) { res.text(200, "root " + req.query_or("n", "?")); });
  s.start();
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"http://x/hello?n=1", "hello 1"},
      {"HTTP://x/hello?n=2", "hello 2"},
      {"HtTpS://x:8443/hello", "hello ?"},
      {"http://x?n=3", "root 3"},
      {"http://x", "root ?"},
      {"/hello?n=4", "hello 4"},
  };
  // One connection serves every case, so a target that was misread and closed it would fail the
  // cases after it too.
  HttpClient c("127.0.0.1", s.port);
  ASSERT_TRUE(c.connect());
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send_raw(std::string("GET ") + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n")) << k.target;
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, 200) << k.target;
    EXPECT_EQ(r->body, k.body) << k.target;
  }
}

// The head of an answer held in memory is written by the server itself: the checks a client
// relies on (framing, Connection, headers in their order, unsafe values dropped).
TEST(Server, AnswerHeadsFrameTheBodyAndKeepTheHeadersOrder) {
  TestServer s;
  s.router().get("/ordered", {}, [](Request&, Response& res) {
    res.set_header("X-B", "2");
    res.set_header("X-A", "1");
    // The line break would start a header of its own on the wire. The whole value is dropped, not
    // cut at the break, so neither X-Bad nor Injected may arrive.
    res.set_header("X-Bad", "a\r\nInjected: yes");
    res.set_header("Content-Length", "999");  // framing is the server's
    res.text(200, "body");
    // Done after text(), which sets a Content-Type itself; with it removed, the server's default
    // is what the client gets to see.
    res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                     [](const auto& h) { return h.first == "Content-Type"; }),
                      res.headers.end());
  });
  s.router().get("/none", {}, [](Request&, Response& res) { res.status = 204; });
  s.start();

  HttpClient c("127.0.0.1", s.port);
  ASSERT_TRUE(c.connect());
  c.send_raw("GET /ordered HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "body");
  EXPECT_EQ(*r->header("Content-Length"), "4");
  EXPECT_EQ(*r->header("Content-Type"), "text/plain; charset=utf-8");  // the default for a body
  EXPECT_EQ(r->header("X-Bad"), nullptr);
  EXPECT_EQ(r->header("Injected"), nullptr);
  // Staying open is the default in HTTP/1.1, so the header is left out unless the connection is to
  // be closed.
  EXPECT_EQ(r->header("Connection"), nullptr);
  std::vector<std::string> names;
  for (const auto& [k, v] : r->headers)
    if (k.starts_with("X-") && k != "X-Request-ID") names.push_back(k);
  // The route's own in its order, then the one the server puts on every answer.
  EXPECT_EQ(names, (std::vector<std::string>{"X-B", "X-A", "X-Content-Type-Options"}));

  // No Content-Length and no body for a 204; the connection goes on.
  c.send_raw("GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The next request on this connection would be misread if stray body bytes had followed the 204.
  EXPECT_EQ(r->header("Content-Length"), nullptr);
  // The client's close is answered with Connection: close, then the connection ends.
  c.send_raw("GET /ordered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("Connection"), "close");
  EXPECT_TRUE(c.wait_closed(3000));

  // HTTP/1.0 asking for keep-alive is told so, in its own version, and kept.
  HttpClient old("127.0.0.1", s.port);
  ASSERT_TRUE(old.connect());
  old.send_raw("GET /ordered HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto o = old.read_response();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->body, "body");
  EXPECT_EQ(*o->header("Connection"), "keep-alive");
  // A second request on the same connection shows that it was really kept. A 404 for a path that
  // no route serves is answer enough.
  old.send_raw("GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  o = old.read_response();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 404);
}

TEST(Server, ClientAddressFromPeerOrProxyHeader) {
  // The brackets make an empty address visible in the answer, as "[]".
  auto addr = [](Request& req, Response& res) { res.text(200, "[" + req.remote_addr + "]"); };
  TestServer direct;
  direct.router().get("/ip", {}, addr);
  direct.start();
  // Without behind_proxy the header is ignored and the peer's address counts, so a client cannot
  // choose its own address.
  EXPECT_EQ(direct.get("/ip", {{"X-Real-IP", "10.1.2.3"}})->body, "[127.0.0.1]");

  ServerOptions o;
  o.behind_proxy = true;
  o.proxy_ip_header = "X-Real-IP";
  TestServer proxied(o);
  proxied.router().get("/ip", {}, addr);
  proxied.start();
  EXPECT_EQ(proxied.get("/ip", {{"x-real-ip", "10.1.2.3"}})->body, "[10.1.2.3]");
  // Behind a proxy a missing header gives an empty address; it does not fall back to the peer,
  // which would be the proxy itself.
  EXPECT_EQ(proxied.get("/ip")->body, "[]");
}

TEST(Server, StartReportsItsPortAndABusyPortThrows) {
  TestServer a;
  a.start();
  EXPECT_NE(a.port, 0);
  Server b({});
  try {
    // The first server still holds the port, so the bind has to fail inside start(), as an
    // exception the caller can catch.
    b.start("127.0.0.1", std::to_string(a.port));
    ADD_FAILURE() << "second bind succeeded";
  } catch (const std::runtime_error& e) {
    // Only the start of the message is compared, because the port differs from run to run.
    EXPECT_NE(std::string(e.what()).find("listen tcp 127.0.0.1:"), std::string::npos) << e.what();
  }
}

TEST(Server, UnrecoveredThrowStillAnswers500) {
  TestServer s;
  // No middleware is registered that could catch this, so the exception leaves the handler and the
  // server itself has to turn it into an answer.
  s.router().get("/boom", {}, [](Request&, Response&) { throw std::logic_error("x"); });
  s.start();
  auto r = s.get("/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

}  // namespace
}  // namespace cbt::http
