#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <regex>

#include "http/compress.hpp"
#include "http/middleware.hpp"
#include "test_server.hpp"

namespace cbt::http {
namespace {

using testing::Capture;
using testing::TestServer;

TEST(SkipRule, PathTable) {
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
  Capture err;
  TestServer s;
  s.router().use(Recovery(err.fd()));
  s.router().get("/boom", {}, [](Request&, Response& res) {
    res.json(200, "{}");
    throw std::runtime_error("boom");
  });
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
    EXPECT_EQ(r->body, id);
  }
  auto a = s.get("/x"), b = s.get("/x");
  EXPECT_NE(*a->header("X-Request-ID"), *b->header("X-Request-ID"));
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
  EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), nullptr);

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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

std::string inflate_all(const std::string& z, int window_bits) {
  z_stream zs{};
  inflateInit2(&zs, window_bits);
  std::string out(1 << 20, '\0');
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
  EXPECT_EQ(inflate_all(detail::compress(Coding::Deflate, text), 15), text);
  std::string z = detail::compress(Coding::Zstd, text);
  std::string back(text.size(), '\0');
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), z.data(), z.size()), text.size());
  EXPECT_EQ(back, text);
  EXPECT_LT(detail::compress(Coding::Brotli, text).size(), text.size() / 2);
}

TEST(Compression, MiddlewareCompressesOnlyWhatItShould) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "{\"id\":" + std::to_string(i) + ",\"name\":\"Budi\"},";
  TestServer s;
  s.router().use(Compression());
  s.router().get("/big", {}, [&text](Request&, Response& res) { res.json(200, text); });
  s.router().get("/tiny", {}, [](Request&, Response& res) { res.json(200, "{}"); });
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
  r = s.call("HEAD", "/big", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Encoding"), nullptr);
  EXPECT_EQ(*r->header("Content-Length"), std::to_string(text.size()));
}

}  // namespace
}  // namespace cbt::http
