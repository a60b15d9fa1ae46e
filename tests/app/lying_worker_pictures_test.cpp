// What the server keeps of the pictures a parse worker writes: only what its job asked for. The
// lying build of the server (tests/lies/lie_pictures.cpp) writes as a worker taken over by a
// hostile file would, and the real server over loopback refuses by name a PNG of 30000 x 30000
// pixels and a 1 x 1 PNG of MiBs (a data URL of the media library, a class's photo zip), a scan's
// crop of another size than a crop's, and a worker that keeps its output mapped for writing; a
// copy of the output descriptor kept and written through at the worker's next job changes nothing
// the server stores. Nothing refused leaves a file. The same for a participant's essay picture,
// whose answer names what is stored.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "app/exam_sheet_fixture.hpp"
#include "app/signed_in_server.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "db/db_env.hpp"
#include "reader/pictures/image.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using cbt::testing::HttpResponse;

std::string q(const std::string& s) { return cbt::testing::sql_quote(s); }
std::string message_of(const HttpResponse& r) { return cbt::testing::envelope_text(r, "message"); }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A grey picture of w x h whose pixels differ, as libvips encodes it.
std::string picture(int w, int h, bool jpeg) {
  reader::pictures::InitImages();
  VipsImage *xyz = nullptr, *band = nullptr, *grey = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, w, h, nullptr), 0);
  EXPECT_EQ(vips_extract_band(xyz, &band, 0, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(band, &grey, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(jpeg ? vips_jpegsave_buffer(grey, &buf, &len, "Q", 90, nullptr) : vips_pngsave_buffer(grey, &buf, &len, nullptr),
            0);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {grey, band, xyz}) g_object_unref(i);
  return out;
}

constexpr const char* kWrittenWrong = "image: the picture made of it is not the one asked for";
constexpr const char* kTooLarge = "image: picture too large";
constexpr const char* kUnreadable = "image: picture could not be decoded";

// The lying server told `lie`, a head master signed in.
class LyingWorkerPictures : public ::testing::Test {
 protected:
  void start(const std::string& lie) {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    server = cbt::testing::LyingServer(lie);
    ASSERT_TRUE(server->ready()) << server->failure();
    srv = server->srv.get();
  }

  // A data URL of the media library; the stored picture's storage path, or "" with `r` refused.
  std::optional<HttpResponse> store_media(const std::string& png) {
    return server->call("POST", "/api/v1/medias",
                        R"({"parent_id":")" + owner + R"(","media":"data:image/png;base64,)" +
                            util::Base64Encode(png) + R"("})");
  }
  static std::string storage_path_of(const HttpResponse& r) {
    const std::string url = cbt::testing::envelope_text(r, "data");
    const auto at = url.find("/wormhole/");
    return at == std::string::npos ? std::string() : url.substr(at + 10);
  }

  // Every file below the storage folder, at any depth.
  std::set<std::string> stored_files() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(srv->storage_path()))
      if (e.is_regular_file()) out.insert(e.path().string());
    return out;
  }

  // The server's log once it holds `what` (a worker's lines reach it through the pool's relay),
  // or as it is after a generous wait.
  std::string log_with(const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log = srv->stderr_text();
    while (log.find(what) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log = srv->stderr_text();
    }
    return log;
  }

  std::unique_ptr<cbt::testing::SignedInServer> server;
  test::ServerProcess* srv = nullptr;  // the server's
  cbt::testing::TempDir work;
  std::string owner = util::NewUUID();
};

// In place of an honest 2 x 2 PNG, the worker writes a well-formed PNG of 30000 x 30000 pixels (a
// corrector's browser would decode 900 million), or a 1 x 1 PNG with 16 MiB of data: the media
// library's data URL is refused by name, as the sent picture past its bounds is, and so is the
// photo of a class's zip; nothing of either is kept.
TEST_F(LyingWorkerPictures, APictureWrittenPastItsJobsBoundsIsRefusedAndNothingIsKept) {
  struct Case {
    const char* lie;
    const char* message;
  };
  for (const Case& c : {Case{"picture-huge", kTooLarge}, Case{"picture-padded", kWrittenWrong}}) {
    SCOPED_TRACE(c.lie);
    start(c.lie);
    const auto before = stored_files();
    auto r = store_media(picture(2, 2, false));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_NE(r->status, 200) << r->body;
    EXPECT_TRUE(message_of(*r).starts_with(c.message)) << r->body;

    const std::string number = "F001";
    server->sql("INSERT INTO pesertas (id, no_ujian) VALUES (" + q(util::NewUUID()) + ", '" + number + "')");
    const std::string zip = work / (std::string(c.lie) + ".zip");
    cbt::testing::make_zip(zip, {{"kelas/" + number + ".jpg", picture(40, 30, true)}});
    r = server->upload("/api/v1/pesertas-photos", "photos", "kelas.zip", read_all(zip), "application/zip");
    ASSERT_TRUE(r) << "no answer";
    ASSERT_EQ(r->status, 200) << r->body;
    const auto data = cbt::testing::envelope_of(*r).at("data");
    ASSERT_EQ(data.at("not_read").as_array().size(), 1u) << r->body;
    EXPECT_EQ(std::string(data.at("not_read").at(0).at("name").as_string()), "kelas/" + number + ".jpg");
    EXPECT_TRUE(std::string(data.at("not_read").at(0).at("reason").as_string()).starts_with(c.message)) << r->body;
    EXPECT_EQ(server->sql("SELECT count(*) FROM pesertas WHERE ava IS NOT NULL"), "0");

    EXPECT_EQ(stored_files(), before);
    server.reset();
  }
}

// A scan's crop answered with a resized size of no picture (width -7, height 2^40), or with a
// JPEG whose frame header claims 65000 x 65000 in place of the crop's 400 x 300: the stack fails
// by the page's name, and neither the page nor a crop is kept.
TEST_F(LyingWorkerPictures, AScanCropOfAnotherSizeFailsThePageByName) {
  for (const char* lie : {"crop-size", "crop-frame"}) {
    SCOPED_TRACE(lie);
    start(lie);
    const std::string bank = server->make_bank("SCAN");
    const auto before = stored_files();
    const std::string zip = work / (std::string(lie) + ".zip");
    cbt::testing::make_zip(zip, {{"lembar-1.jpg", picture(1300, 1000, true)}});
    auto r = server->upload("/api/v1/evaluations/" + bank + "/answer-paper", "master", "lembar.zip", read_all(zip),
                            "application/zip");
    ASSERT_TRUE(r) << "no answer";
    EXPECT_NE(r->status, 200) << r->body;
    const std::string message = message_of(*r);
    EXPECT_NE(message.find("page lembar-1.jpg"), std::string::npos) << r->body;
    EXPECT_NE(message.find(kWrittenWrong), std::string::npos) << r->body;
    EXPECT_EQ(stored_files(), before);
    server.reset();
  }
}

// The worker writes its honest PNG, keeps a copy of its output descriptor, and writes 8 MiB of a
// PNG with a text part through it at its next job (the same sender's next picture): the write is
// refused, and the picture the server stored first is served as it was stored.
TEST_F(LyingWorkerPictures, AKeptOutputDescriptorChangesNothingTheServerStored) {
  start("picture-keeps-output");
  auto first = store_media(picture(2, 2, false));
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  const std::string path = storage_path_of(*first);
  ASSERT_FALSE(path.empty()) << first->body;
  const std::string stored = read_all(srv->storage_path() + "/" + path);
  ASSERT_EQ(stored.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  auto second = store_media(picture(3, 3, false));
  ASSERT_TRUE(second && second->status == 200) << (second ? second->body : "no answer");
  const std::string log = log_with("the kept output");
  EXPECT_NE(log.find("lie: the kept output refused the write"), std::string::npos)
      << "the worker's write through its kept copy was not refused:\n"
      << log;

  EXPECT_EQ(read_all(srv->storage_path() + "/" + path), stored);
  auto served = server->call("GET", "/wormhole/" + path, {}, false);
  ASSERT_TRUE(served && served->status == 200);
  EXPECT_EQ(served->body, stored);
  EXPECT_EQ(read_all(srv->storage_path() + "/" + storage_path_of(*second)).substr(0, 8), stored.substr(0, 8));
}

// The worker writes its honest PNG and keeps its output mapped for writing, to change it once the
// server has read it: the picture is refused, the worker ended, and nothing is kept.
TEST_F(LyingWorkerPictures, AWorkerThatKeepsItsOutputMappedIsEndedAndNothingIsKept) {
  start("picture-maps-output");
  const auto before = stored_files();
  auto r = store_media(picture(2, 2, false));
  ASSERT_TRUE(r) << "no answer";
  EXPECT_NE(r->status, 200) << r->body;
  EXPECT_EQ(message_of(*r), kUnreadable) << r->body;
  EXPECT_EQ(stored_files(), before);
  EXPECT_NE(srv->stderr_text().find("kept its job's output file mapped for writing"), std::string::npos)
      << srv->stderr_text();
}

// A participant's essay pictures, sent through the lying server: the picture past its job's bounds
// is refused by name and leaves the answer and the folder as they were; a kept output descriptor
// written through at the next picture changes nothing the answer names.
class LyingWorkerEssayPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    w = std::make_unique<cbt::sheettest::SheetWorld>();
    const std::string tag = util::NewUUID().substr(0, 8);
    const auto bank = w->bank(cbt::sheettest::kPersen, 2, {{tag + "q1", 2, {}}});
    const auto jadwal = w->jadwal(bank);
    token = "tok-" + util::NewUUID();
    p = w->peserta(util::GetHash(token));
    w->attempt(p, jadwal);
    w->sheet->Index(cbt::sheettest::SheetWorld::as(p));
    row = w->one("SELECT id FROM jawaban_pesertas WHERE peserta_id = " + cbt::sheettest::sql_text(p.Id));
    ASSERT_FALSE(row.empty());
  }
  void start(const std::string& lie) {
    srv = std::make_unique<test::ServerProcess>();
    srv->set_binary(CBT_LYING_SERVER_BIN);
    srv->set_process_env("CBT_TEST_LIE", lie);
    srv->set("PARSE_WORKERS", "2");
    ASSERT_TRUE(srv->start()) << srv->stderr_text();
  }
  std::optional<HttpResponse> upload(const std::string& png) {
    return cbt::testing::http_request(static_cast<unsigned short>(srv->port()), "POST", "/api/v1/ujian-peserta/upload",
                                      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                      json::to_json(dto::JawabanUpload{row, "data:image/png;base64," + util::Base64Encode(png)}));
  }
  std::string answer() {
    return w->one("SELECT coalesce(jawab, '-') FROM jawaban_pesertas WHERE id = " + cbt::sheettest::sql_text(row));
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    const std::string dir = srv->storage_path() + "/student-answers";
    if (std::filesystem::exists(dir))
      for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }

  std::unique_ptr<cbt::sheettest::SheetWorld> w;
  std::unique_ptr<test::ServerProcess> srv;
  std::string token, row;
  domain::Peserta p;
};

TEST_F(LyingWorkerEssayPictures, APictureWrittenPastItsBoundsOrChangedLaterIsNeverWhatTheAnswerNames) {
  for (const auto& [lie, message] : {std::pair{"picture-huge", kTooLarge}, std::pair{"picture-padded", kWrittenWrong}}) {
    SCOPED_TRACE(lie);
    start(lie);
    const std::string before = answer();
    auto r = upload(picture(2, 2, false));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_NE(r->status, 200) << r->body;
    EXPECT_TRUE(message_of(*r).starts_with(message)) << r->body;
    EXPECT_EQ(answer(), before);
    EXPECT_TRUE(stored().empty());
    srv.reset();
  }

  start("picture-keeps-output");
  auto first = upload(picture(2, 2, false));
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  const std::string kept = files[0], bytes = read_all(kept);
  EXPECT_NE(answer().find(std::filesystem::path(kept).filename().string()), std::string::npos) << answer();
  auto second = upload(picture(3, 3, false));
  ASSERT_TRUE(second && second->status == 200) << (second ? second->body : "no answer");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (srv->stderr_text().find("the kept output") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(srv->stderr_text().find("lie: the kept output refused the write"), std::string::npos) << srv->stderr_text();
  EXPECT_EQ(read_all(kept), bytes);
  EXPECT_EQ(bytes.find("tEXt"), std::string::npos);
}

}  // namespace
