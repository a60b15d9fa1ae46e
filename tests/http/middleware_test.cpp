/*
 * Drives the middleware through a real server on loopback and checks what a client receives and
 * what lands in the log. The tests with a server register the middleware and routes, start it,
 * send requests and compare status, headers and body. Log output goes to a Capture whose
 * descriptor is handed to the middleware and which is drained after the answers have come. The
 * skip rule, the choice of a coding and the compressors are also called directly, without a
 * server. Handlers run while the test thread goes on, so values that change meanwhile are atomics
 * or pass through a promise.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "http/compress.hpp"
#include "http/middleware.hpp"
#include "test_server.hpp"

namespace cbt::http {
namespace {

using testing::Capture;
using testing::HttpClient;
using testing::TestServer;
using namespace std::chrono_literals;

TEST(SkipRule, PathTable) {
  // The prefix is matched as plain text from the start of the path, not by segment: "/wormholes"
  // is skipped, "/x/wormhole" is not. Extensions need their dot and are case-sensitive, so "/js"
  // and "/logo.JPG" go through the middleware.
  struct Case {
    const char* path;
    bool skipped;
  } cases[] = {
      {"/wormhole", true},          {"/wormholes", true},     {"/wormhole/banks/a.png", true},
      {"/wormhol", false},          {"/adm/assets/app.js", true}, {"/a.css", true},
      {"/a.jpg", true},             {"/a.png", true},         {"/logo.JPG", false},
      {"/x.jpeg", false},           {"/api/v1/soals", false}, {"/api/v1/menus", false},
      {"/js", false},               {"/.js", true},           {"/x/wormhole", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipped_path(c.path), c.skipped) << c.path;
}

TEST(Recovery, ThrowingHandlerAnswers500AndServerGoesOn) {
  // Declared before the server so that it is destroyed after it: the server may hold the
  // descriptor until it has stopped.
  Capture err;
  TestServer s;
  s.router().use(Recovery(err.fd()));
  s.router().get("/boom", {}, [](Request&, Response& res) {
    // Fills in a complete 200 JSON answer before throwing, so the checks below show that status,
    // body and content type are all replaced, not just the status.
    res.json(200, "{}");
    throw std::runtime_error("boom");
  });
  // An int is not a std::exception and has no what(), so this reaches the branch that logs
  // "unknown exception".
  s.router().get("/int", {}, [](Request&, Response&) { throw 42; });
  s.router().get("/ok", {}, [](Request&, Response& res) { res.text(200, "fine"); });
  s.start();

  auto r = s.get("/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
  ASSERT_NE(r->header("Content-Type"), nullptr);
  EXPECT_EQ(r->header("Content-Type")->rfind("text/plain", 0), 0u);
  std::string line = err.drain();
  EXPECT_EQ(line.rfind("{\"code\":\"01\",\"timestamp\":\"", 0), 0u) << line;
  EXPECT_NE(line.find("\"message\":\"panic: boom\\n"), std::string::npos) << line;
  // Guards the subtraction below: on a line shorter than 14 characters the unsigned result would
  // wrap and substr would throw instead of reporting a failed check.
  ASSERT_GE(line.size(), 16u);
  EXPECT_EQ(line.substr(line.size() - 14), "\\n\",\"data\":\"\"}");  // newline inside, none after

  r = s.get("/int");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(err.drain().find("panic: unknown exception"), std::string::npos);
  r = s.get("/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(RequestId, KeepsPrintableReplacesOthersAndSharesWithContext) {
  TestServer s;
  s.router().use(RequestId());
  s.router().get("/*", {}, [](Request& req, Response& res) { res.text(200, req.ctx.request_id()); });
  s.start();
  static const std::regex fresh("^[A-Za-z0-9_-]{43}$");
  // nullopt sends no header and "" sends an empty one; both get a fresh id. The kept value
  // includes a space and a tilde, the two ends of printable ASCII, while the tab and the UTF-8
  // bytes fall outside that range.
  struct Case {
    std::optional<std::string> sent;
    bool kept;
  } cases[] = {
      {std::nullopt, false}, {"abc-123 ~!", true}, {"", false}, {"a\tb", false}, {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    testing::HeaderList h;
    if (c.sent) h.emplace_back("X-Request-ID", *c.sent);
    auto r = s.get("/api/v1/menus", h);
    ASSERT_TRUE(r);
    ASSERT_NE(r->header("X-Request-ID"), nullptr);
    const std::string& id = *r->header("X-Request-ID");
    if (c.kept)
      EXPECT_EQ(id, *c.sent);
    else
      EXPECT_TRUE(std::regex_match(id, fresh)) << id;
    // The handler answers with the id from its context, so equality shows that it saw the same id
    // as the client and not a second one.
    EXPECT_EQ(r->body, id);
  }
  auto a = s.get("/x"), b = s.get("/x");
  EXPECT_NE(*a->header("X-Request-ID"), *b->header("X-Request-ID"));
  // On a skipped path the client's own id is neither echoed nor put into the context, hence the
  // empty body.
  auto skipped = s.get("/assets/app.js", {{"X-Request-ID", "abc"}});
  EXPECT_EQ(skipped->header("X-Request-ID"), nullptr);
  EXPECT_EQ(skipped->body, "");
}

TEST(Cors, SimpleAndPreflightAnswers) {
  TestServer s;
  s.router().use(Cors());
  s.router().get("/*", {}, [](Request&, Response& res) { res.text(200, "ok"); });
  s.start();
  auto r = s.get("/api/v1/menus", {{"Origin", "https://cbt.example"}});
  ASSERT_TRUE(r);
  ASSERT_NE(r->header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r->header("Access-Control-Allow-Origin"), "*");
  // Browsers refuse credentials together with a wildcard origin, so the two headers must not
  // appear side by side.
  EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), nullptr);

  // No OPTIONS route is registered, so this 204 comes without a handler. The requested headers are
  // echoed back, while the methods are a fixed list that does not depend on the PUT asked for.
  r = s.call("OPTIONS", "/api/v1/soals",
             {{"Origin", "https://cbt.example"},
              {"Access-Control-Request-Method", "PUT"},
              {"Access-Control-Request-Headers", "Authorization, X-Foo"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(*r->header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*r->header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(*r->header("Access-Control-Allow-Headers"), "Authorization, X-Foo");
  EXPECT_EQ(r->header("Access-Control-Max-Age"), nullptr);

  r = s.get("/app.css");
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), nullptr);
}

TEST(RateLimiter, SlidingWindowCountsAndRefuses) {
  // The limiter reads this clock on the server's side while the test moves it, hence the atomic.
  // The start is no multiple of 60 (the remainder is 40), so a first reset of 60 shows that the
  // window opens with the first request and not on a full minute.
  std::atomic<std::int64_t> now{1'000'000};
  TestServer s;
  s.router().use(RateLimiter(2, 60, [&now] { return now.load(); }));
  s.router().get("/*", {}, [](Request&, Response& res) { res.text(200, "ok"); });
  s.start();
  // .js requests are never counted, not even before the others.
  for (int i = 0; i < 5; ++i) {
    auto r = s.get("/assets/app.js");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-RateLimit-Limit"), nullptr);
  }
  // Refused requests count too. The 3 hits weighed at 61 include the 429 of the first window, and
  // the 2 at 119 include the refusal at 61. Without them the step at 61 would give
  // floor(2*59/60)+1 = 2 and pass. Each step builds on the hits before it, so the order of the
  // rows matters.
  struct Step {
    std::int64_t at;
    int status;
    const char* remaining;
    const char* reset;
  } steps[] = {
      {0, 200, "1", "60"}, {0, 200, "0", "60"}, {0, 429, "0", "60"},
      // a second later the earlier window still weighs: floor(3*59/60)+1 = 3 > 2
      {61, 429, "0", "59"},
      // near the end of that window the old hits hardly weigh: floor(3*1/60)+2 = 2
      {119, 200, "0", "1"},
  };
  for (const auto& st : steps) {
    // Set before the request goes out; since get() returns only with the answer, each request is
    // judged at its own time.
    now = 1'000'000 + st.at;
    auto r = s.get("/api/v1/soals");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, st.status) << st.at;
    EXPECT_EQ(*r->header("X-RateLimit-Limit"), "2");
    EXPECT_EQ(*r->header("X-RateLimit-Remaining"), st.remaining) << st.at;
    EXPECT_EQ(*r->header("X-RateLimit-Reset"), st.reset) << st.at;
    if (st.status == 429) {
      EXPECT_EQ(*r->header("Retry-After"), st.reset);
      EXPECT_NE(r->body.find("\"code\":\"01\""), std::string::npos);
      EXPECT_NE(r->body.find("\"message\":\"terlalu banyak request, request lagi nanti ya\",\"data\":\"\"}"),
                std::string::npos)
          << r->body;
    } else {
      EXPECT_EQ(r->header("Retry-After"), nullptr);
    }
  }
}

TEST(AccessLog, OneLinePerRequestInTheFixedShape) {
  Capture out;
  TestServer s;
  s.router().use(AccessLog(out.fd()));
  s.router().get("/api/v1/menus", {}, [](Request&, Response& res) { res.text(200, "ok"); });
  s.start();
  ASSERT_TRUE(s.get("/api/v1/menus?page=2"));
  ASSERT_TRUE(s.get("/nothing"));
  ASSERT_TRUE(s.get("/assets/app.js"));  // passed over
  std::string text = out.drain();
  static const std::regex line(
      "\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z\",\"ip\":\"127\\.0\\.0\\.1\","
      "\"method\":\"GET\",\"path\":\"([^\"]*)\",\"status\":(\\d+),\"latency\":( *[0-9.]+(ns|\xC2\xB5s|ms|s))\\}\n");
  std::vector<std::string> paths, statuses;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    paths.push_back((*it)[2]);
    statuses.push_back((*it)[3]);
    std::string latency = (*it)[4];
    std::size_t points = 0;
    for (unsigned char c : latency) points += (c & 0xC0) != 0x80;
    EXPECT_EQ(points, 13u) << latency;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/menus", "/nothing"})) << text;
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "404"}));
  // The regex iterator passes silently over text that does not match, so only this count catches a
  // malformed or surplus line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// "METHOD path status latency" of each access-log line, in order.
std::vector<std::string> logged(const std::string& text) {
  // Lines of another shape are dropped without notice, so callers also check the number of lines
  // or entries. The padding stays outside the latency group, which leaves the last field free of
  // spaces.
  static const std::regex line(
      "\\{\"time\":\"[^\"]+\",\"ip\":\"127\\.0\\.0\\.1\",\"method\":\"([^\"]*)\",\"path\":\"([^\"]*)\","
      "\"status\":(\\d+),\"latency\": *([0-9.]+(ns|\xC2\xB5s|ms|s))\\}\n");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
  return out;
}
// Cuts at the last space, which works because the latency holds none. A request that did not parse
// has an empty method and path, so its entry becomes "  400" with both separators kept.
std::string without_latency(const std::string& entry) { return entry.substr(0, entry.rfind(' ')); }

// What the server refuses before any middleware runs (a head too large for its route, a body
// growing past its limit, a head without Host, one that does not parse) still writes its line with
// its status, as a guard's refusal on the head does; stored files stay passed over.
TEST(AccessLog, RefusalsOnTheHeadAndBodyWriteTheirLine) {
  Capture out;
  ServerOptions o;
  // Refusals and ordinary answers are written by two different loggers. Giving both the same
  // descriptor puts their lines into one text, in the order of the requests.
  o.on_refused = AccessLogRefused(out.fd());
  TestServer s(o);
  s.router().use(AccessLog(out.fd()));
  RouteOptions small;
  // One less than the Content-Length of 17 used below, so those requests are refused on the head
  // alone. The chunked one declares no length and is refused only once its chunk, 20 in hex or 32
  // bytes, passes the limit.
  small.body_limit = 16;
  const Handler ok = [](Request&, Response& res) { res.text(200, "ok"); };
  // Answers without calling next, so the handler behind it does not run.
  const Middleware refuse = [](Request&, Response& res, const Next&) { res.bare(401); };
  s.router().post("/api/v1/echo", {}, ok, small);
  s.router().post("/api/v1/guarded", {refuse}, ok);
  s.router().post("/wormhole/x", {}, ok, small);
  s.start();
  struct Case {
    std::string raw;
    int status;
    std::string line;  // "METHOD path status", "" for none
  } cases[] = {
      {"POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413, "POST /api/v1/echo 413"},
      {"POST /api/v1/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
           "\r\n0\r\n\r\n",
       413, "POST /api/v1/echo 413"},
      {"POST /api/v1/guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 401, "POST /api/v1/guarded 401"},
      {"GET /api/v1/echo?x=1 HTTP/1.1\r\n\r\n", 400, "GET /api/v1/echo 400"},
      {"GARBAGE\r\n\r\n", 400, "  400"},
      {"POST /wormhole/x HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413, ""},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // A new connection for each case keeps bytes left over from a refused request from being taken
    // for the start of the next one.
    HttpClient cl("127.0.0.1", s.port);
    auto r = testing::raw_exchange(cl, c.raw);
    ASSERT_TRUE(r) << c.raw.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 40);
    if (!c.line.empty()) want.push_back(c.line);
  }
  const std::string text = out.drain();
  std::vector<std::string> got;
  for (const auto& e : logged(text)) got.push_back(without_latency(e));
  EXPECT_EQ(got, want) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(want.size())) << text;
}

// The client's texts are escaped as every JSON text of the server, so each line parses as JSON up
// to its unquoted latency: quotes, backslashes and controls escaped, bytes that are not UTF-8 as
// U+FFFD (such a path is refused on its head, and its line is written all the same).
TEST(AccessLog, ClientTextsAreEscapedSoEveryLineParses) {
  Capture out;
  ServerOptions o;
  o.on_refused = AccessLogRefused(out.fd());
  TestServer s(o);
  s.router().use(AccessLog(out.fd()));
  s.start();
  auto r = s.get("/a\"b\\c<d>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The raw byte FF turns into U+FFFD in the log, while "%FE" stays as its three ASCII characters:
  // the path is logged as it was sent, not percent-decoded.
  r = s.get("/x\xFFy%FE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  std::string text = out.drain();
  std::vector<std::pair<std::string, std::int64_t>> seen;
  std::size_t at = 0;
  // A raw newline let through from a client's text would split its line in two, and the piece
  // without a latency would fail the check below.
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    // The first match is the real field: quotes inside a path are escaped, so a client's text
    // cannot spell this marker.
    const auto cut = line.find(",\"latency\":");
    ASSERT_NE(cut, std::string::npos) << line;
    boost::system::error_code ec;
    auto v = boost::json::parse(line.substr(0, cut) + "}", ec);  // strict: refuses invalid UTF-8
    ASSERT_FALSE(ec) << line;
    seen.emplace_back(std::string(v.at("path").as_string()), v.at("status").as_int64());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{{"/a\"b\\c<d>", 404},
                                                                     {"/x\xEF\xBF\xBDy%FE", 400}}))
      << text;
}

// A request shed for a full queue (at once) or a slow one (once it waited the queue timeout)
// writes its 503 line, the latency counted from its arrival.
TEST(AccessLog, ShedRequestsWriteTheir503Line) {
  Capture out;
  ServerOptions o;
  // With one worker and one place in the queue the load is exact: the first request holds the
  // worker, the second fills the queue, and the third finds no room.
  o.worker_threads = 1;
  o.max_queue = 1;
  o.queue_timeout = 300ms;
  o.on_refused = AccessLogRefused(out.fd());
  TestServer s(o);
  s.router().use(AccessLog(out.fd()));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  s.router().get("/api/v1/block", {}, [&busy, released](Request&, Response& res) {
    busy = true;
    // The wait is bounded because a failed assertion leaves the test early, and the future from
    // std::async then blocks in its destructor before the promise is destroyed. Without a limit
    // the test could hang there.
    released.wait_for(10s);
    res.text(200, "done");
  });
  const Handler ok = [](Request&, Response& res) { res.text(200, "ok"); };
  s.router().get("/api/v1/late", {}, ok);
  s.router().get("/api/v1/full", {}, ok);
  s.start();

  // launch::async is needed: a deferred call would send nothing until get(), and busy would stay
  // false.
  auto blocked = std::async(std::launch::async, [&] { return s.get("/api/v1/block"); });
  // Waits up to 5 seconds (500 times 10 ms) until the handler holds the only worker. A request
  // sent earlier might be run instead of queued.
  for (int i = 0; i < 500 && !busy; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(busy);
  auto late = std::async(std::launch::async, [&] { return s.get("/api/v1/late"); });
  std::this_thread::sleep_for(100ms);  // "late" now waits in the queue, which it fills
  auto full = s.get("/api/v1/full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  auto lateAnswer = late.get();
  ASSERT_TRUE(lateAnswer);
  EXPECT_EQ(lateAnswer->status, 503);
  // Comes only after the queued request has its answer. Freeing the worker sooner could let that
  // request run within its 300 ms and answer 200.
  release.set_value();
  auto blockedAnswer = blocked.get();
  ASSERT_TRUE(blockedAnswer);
  EXPECT_EQ(blockedAnswer->status, 200);

  const std::string text = out.drain();
  const auto entries = logged(text);
  ASSERT_EQ(entries.size(), 3u) << text;
  // Whichever of the two came second found the queue full; the first waited out its timeout.
  EXPECT_EQ((std::set<std::string>{without_latency(entries[0]), without_latency(entries[1])}),
            (std::set<std::string>{"GET /api/v1/full 503", "GET /api/v1/late 503"}));
  // Logged last, since this handler finishes only after the release.
  EXPECT_EQ(without_latency(entries[2]), "GET /api/v1/block 200");
  const std::string latency = entries[1].substr(entries[1].rfind(' ') + 1);
  ASSERT_EQ(latency.substr(latency.size() - 2), "ms") << latency;
  EXPECT_GE(std::stod(latency), 300.0) << latency;
}

// Unpacks a whole stream in one call. In zlib's terms a window_bits of 15 expects the zlib
// wrapper, and adding 16 (31) expects gzip. Output beyond the 1 MiB buffer does not reach the
// stream's end and returns the failure text, as damaged input does.
std::string inflate_all(const std::string& z, int window_bits) {
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own
  // allocator.
  z_stream zs{};
  inflateInit2(&zs, window_bits);
  std::string out(1 << 20, '\0');
  // The cast is there because next_in may be declared without const; inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

TEST(Compression, NegotiatesAndEncodes) {
  using detail::Coding;
  // The highest weight wins, and equal weights fall back to the server's order: zstd, Brotli,
  // gzip, deflate. "*" covers only codings not named, so "*, zstd;q=0, br;q=0" ends at gzip. A
  // weight above 1 drops its coding instead of being capped.
  struct Case {
    const char* accept;
    Coding coding;
  } cases[] = {
      {"", Coding::Identity},
      {"gzip", Coding::Gzip},
      {"GZIP", Coding::Gzip},
      {"x-gzip", Coding::Gzip},
      {"gzip;q=0, deflate", Coding::Deflate},
      {"br;q=0.5, gzip;q=0.8", Coding::Gzip},
      {"gzip, deflate, br, zstd", Coding::Zstd},
      {"gzip, deflate, br", Coding::Brotli},
      {"*", Coding::Zstd},
      {"*;q=0", Coding::Identity},
      {"gzip;q=0", Coding::Identity},
      {"*, zstd;q=0, br;q=0", Coding::Gzip},
      {"identity", Coding::Identity},
      {"gzip;q=1.5", Coding::Identity},
      {"deflate;q=0.001, gzip;q=0.0001", Coding::Deflate},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::negotiate(c.accept), c.coding) << c.accept;

  std::string text;
  for (int i = 0; i < 200; ++i) text += "baris " + std::to_string(i) + " Varnholt CBT\n";
  EXPECT_EQ(inflate_all(detail::compress(Coding::Gzip, text), 31), text);
  // The deflate coding is expected in the zlib wrapper; raw deflate data would need negative
  // window bits and fail here.
  EXPECT_EQ(inflate_all(detail::compress(Coding::Deflate, text), 15), text);
  std::string z = detail::compress(Coding::Zstd, text);
  std::string back(text.size(), '\0');
  // On failure ZSTD_decompress returns an error code as a size, so comparing with the text's
  // length covers errors too.
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), z.data(), z.size()), text.size());
  EXPECT_EQ(back, text);
  EXPECT_LT(detail::compress(Coding::Brotli, text).size(), text.size() / 2);
}

TEST(Compression, MiddlewareCompressesOnlyWhatItShould) {
  std::string text;
  // Makes 10*23 + 90*24 = 2390 bytes, against the 2 bytes of "/tiny". The text is declared before
  // the server because handlers hold a reference to it.
  for (int i = 0; i < 100; ++i) text += "{\"id\":" + std::to_string(i) + ",\"name\":\"Budi\"},";
  TestServer s;
  s.router().use(Compression());
  s.router().get("/big", {}, [&text](Request&, Response& res) { res.json(200, text); });
  s.router().get("/tiny", {}, [](Request&, Response& res) { res.json(200, "{}"); });
  // Sends the same text as "/big", so only its content type can keep it from being compressed.
  s.router().get("/events", {}, [&text](Request&, Response& res) {
    res.set_header("Content-Type", "text/event-stream");
    res.body = text;
  });
  s.router().get("/empty", {}, [](Request&, Response& res) { res.status = 204; });
  s.start();

  auto r = s.get("/big", {{"Accept-Encoding", "gzip;q=1, zstd;q=0"}});
  ASSERT_TRUE(r);
  ASSERT_NE(r->header("Content-Encoding"), nullptr);
  EXPECT_EQ(*r->header("Content-Encoding"), "gzip");
  EXPECT_NE(r->header("Vary")->find("Accept-Encoding"), std::string::npos);
  EXPECT_EQ(inflate_all(r->body, 31), text);

  r = s.get("/big");
  EXPECT_EQ(r->header("Content-Encoding"), nullptr);
  EXPECT_EQ(r->body, text);
  ASSERT_NE(r->header("Vary"), nullptr);  // the answer still depends on the header

  for (const char* path : {"/tiny", "/events", "/empty"}) {
    r = s.get(path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->header("Content-Encoding"), nullptr) << path;
  }
  // HEAD is answered through the GET route but left uncoded, so Content-Length gives the plain
  // 2390 bytes, not the gzip size.
  r = s.call("HEAD", "/big", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Encoding"), nullptr);
  EXPECT_EQ(*r->header("Content-Length"), std::to_string(text.size()));
}

}  // namespace
}  // namespace cbt::http
