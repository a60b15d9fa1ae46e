/*
 * Starts a real HTTP server in each test and checks two ways of serving files: the trees listed by
 * embedded_files(), and a folder on disk behind stored_files(). Expected bodies come from the
 * embedded table itself or from files the fixture writes to a temporary folder, so a test compares
 * bytes, not just statuses. Routes and middleware are registered before start(), which also sets
 * the port that later requests use.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "http/embedded.hpp"
#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "test_server.hpp"

namespace cbt::http {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

std::string embedded(std::string_view path) {
  // The table has no count: an entry with a null path ends it.
  for (const EmbeddedFile* f = embedded_files(); f->path; ++f)
    if (path == f->path) return std::string(reinterpret_cast<const char*>(f->data), f->size);
  // A marker rather than an empty string, so a missing entry cannot match an empty response body.
  return "<missing>";
}

std::string gunzip(const std::string& z) {
  z_stream zs{};
  // 31 is 15 + 16: the largest window, and a gzip wrapper required, so a bare zlib stream fails.
  inflateInit2(&zs, 31);
  // Z_FINISH needs the whole result to fit in this 1 MiB; anything longer ends without
  // Z_STREAM_END and yields the failure marker.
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

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before any
  // request.
  std::ofstream(p, std::ios::binary) << content;
}

TEST(EmbeddedSite, ServesBothTreesAndFallsThrough) {
  TestServer s;
  s.router().use(Compression());
  // Mounted at "/" ahead of /api/ping: the "pong" check below shows that a path without an
  // embedded file still reaches a later route.
  serve_embedded(s.router(), "stu", "/", 900);
  serve_embedded(s.router(), "adm", "/adm", 900);
  s.router().get("/api/ping", {}, [](Request&, Response& res) { res.text(200, "pong"); });
  s.start();

  struct Case {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "stu/index.html", "text/html; charset=utf-8"},
      {"/index.html", "stu/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "stu/assets/app.js", "text/javascript; charset=utf-8"},
      {"/adm", "adm/index.html", "text/html; charset=utf-8"},
      {"/adm/", "adm/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = s.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, embedded(c.file)) << c.path;
    EXPECT_EQ(*r->header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(*r->header("Cache-Control"), "public, max-age=900") << c.path;
  }
  EXPECT_NE(s.get("/")->body.find("<title>Varnholt CBT</title>"), std::string::npos);
  EXPECT_EQ(s.get("/api/ping")->body, "pong");
  EXPECT_EQ(s.get("/missing.txt")->status, 404);
  EXPECT_EQ(s.get("/assets/../../CMakeLists.txt")->status, 404);

  // Compressed like any answer, from a copy kept in memory; the second answer reuses it.
  for (int i = 0; i < 2; ++i) {
    auto r = s.get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    // Without this header the body would be plain and the comparison below would prove nothing
    // about compression.
    ASSERT_NE(r->header("Content-Encoding"), nullptr);
    EXPECT_EQ(gunzip(r->body), embedded("stu/assets/app.js"));
  }
}

// Lays out a served folder, root, with secret.txt beside it in base: "OUTSIDE" in a body means a
// request left root, "DELETED" that it reached the trash log.
class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart; leftovers under a reused id are
    // cleared next.
    base = fs::temp_directory_path() / ("cbt-wormhole-" + std::to_string(::getpid()));
    fs::remove_all(base);
    root = base / "storage";
    write_file(root / "banks" / "a.png", "PNGDATA");
    write_file(root / "banks" / "with space.txt", std::string(2000, 'w'));
    write_file(root / "violation" / "trash-2024-03-07.txt", "DELETED PARTICIPANT");
    write_file(base / "secret.txt", "OUTSIDE");
    fs::create_directories(root / "emptydir");
    fs::create_symlink(base / "secret.txt", root / "link-out");
    fs::create_directory_symlink(base, root / "dir-out");
    // Unlike the two links above, this one stays inside root, so checking containment alone would
    // let it through; its target has to be judged too.
    fs::create_symlink(root / "violation" / "trash-2024-03-07.txt", root / "banks" / "to-trash");
    fs::create_symlink(root / "banks" / "a.png", root / "banks" / "alias.png");

    // Installed so that the missing X-Request-ID and CORS headers checked later mean something.
    server.router().use(RequestId());
    server.router().use(Cors());
    server.router().use(Compression());
    server.router().get("/wormhole/*", {}, stored_files(root.string(), 900));
    server.start();
  }
  // remove_all deletes the links themselves and does not follow them. The server is still running
  // here; its destructor stops it afterwards.
  void TearDown() override { fs::remove_all(base); }

  fs::path base, root;
  TestServer server;
};

TEST_F(StoredFiles, ServesAFileAsAnAttachmentPassingTheMiddlewareBy) {
  auto r = server.get("/wormhole/banks/a.png", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // ranges are not served
  // All seven bytes, where an honoured range would give 206 and "PN".
  EXPECT_EQ(r->body, "PNGDATA");
  EXPECT_EQ(*r->header("Content-Type"), "image/png");
  EXPECT_EQ(*r->header("Content-Disposition"), "attachment; filename=\"a.png\"");
  EXPECT_EQ(r->header("X-Request-ID"), nullptr);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(r->header("Accept-Ranges"), nullptr);

  // %20 must be decoded both to find the file and to name it in Content-Disposition.
  r = server.get("/wormhole/banks/with%20space.txt", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(r->body), std::string(2000, 'w'));
  EXPECT_EQ(*r->header("Content-Disposition"), "attachment; filename=\"with space.txt\"");
  // A link that stays inside the folder is fine.
  EXPECT_EQ(server.get("/wormhole/banks/alias.png")->body, "PNGDATA");
  EXPECT_EQ(server.call("HEAD", "/wormhole/banks/a.png")->status, 200);
}

TEST_F(StoredFiles, NoPathReachesOutsideOrIntoTheTrashLog) {
  // The same targets in several spellings: %2e is a dot, %2f a slash, %5c a backslash, %00 a NUL
  // and %76 a "v", so a check made before decoding would miss them. The last rows are directories,
  // the bare prefix and an absent file.
  const char* attempts[] = {
      "/wormhole/../secret.txt",
      "/wormhole/banks/../../secret.txt",
      "/wormhole/%2e%2e/secret.txt",
      "/wormhole/%2E%2E/%2e%2e/secret.txt",
      "/wormhole/banks%2f..%2f..%2fsecret.txt",
      "/wormhole/banks/..%2F..%2Fsecret.txt",
      "/wormhole/banks%5c..%5c..%5csecret.txt",
      "/wormhole/banks/a.png%00.txt",
      "/wormhole/link-out",
      "/wormhole/dir-out/secret.txt",
      "/wormhole/violation/trash-2024-03-07.txt",
      "/wormhole/./violation/trash-2024-03-07.txt",
      "/wormhole//violation/trash-2024-03-07.txt",
      "/wormhole/%76iolation/trash-2024-03-07.txt",
      "/wormhole/banks/to-trash",
      "/wormhole/violation",
      "/wormhole/emptydir",
      "/wormhole/banks",
      "/wormhole/",
      "/wormhole",
      "/wormhole/nope.png",
  };
  for (const char* a : attempts) {
    auto r = server.get(a);
    ASSERT_TRUE(r) << a;
    // Any 4xx will do, as the refusals may differ in code; a 5xx fails the test.
    EXPECT_GE(r->status, 400) << a;
    EXPECT_LT(r->status, 500) << a;
    EXPECT_EQ(r->body.find("OUTSIDE"), std::string::npos) << a;
    EXPECT_EQ(r->body.find("DELETED"), std::string::npos) << a;
  }
  // GET only.
  EXPECT_EQ(server.call("POST", "/wormhole/banks/a.png")->status, 404);
  EXPECT_EQ(server.call("DELETE", "/wormhole/banks/a.png")->status, 404);
}

}  // namespace
}  // namespace cbt::http
