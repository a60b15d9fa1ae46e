// Photos through the real server binary: no stored file tells where or with what a photo was
// taken, whatever route stored it; every picture is served as the type its bytes are; a class's
// photo zip is never refused whole. The pictures (made by PIL, tests/fixtures/pictures/
// make_metadata_pictures.py) carry GPS, serial numbers, maker notes, XMP, IPTC, comments and
// thumbnails, each holding a text that ends in "-SECRET".
//
//   - the media library's file upload, a question image zip and a scanned-paper stack store each
//     JPEG, PNG, TIFF and WebP without its metadata, its coded pixels, colour profile and
//     orientation as they came, under the name and extension the route gives it; a scan's crop,
//     which the server makes, holds no metadata at all;
//   - a question image zip names the pictures that make no question (HEIC, WebP, GIF, a JPEG
//     misnamed or without its extension) in its answer's data, and nothing else;
//   - /wormhole serves a picture as the type of its bytes (a data URL's PNG in a ".jpeg" file as
//     image/png), any other file as its name's, never as HTML by its bytes;
//   - a CMYK JPEG without a profile and a JPEG damaged between its segments are stored as a
//     browser shows them; a HEIC photo is refused naming its format;
//   - a photo zip that cannot be read within its time sets the photos read and names the rest,
//     leaving no file of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "app/metadata_pictures.hpp"
#include "app/picture_server_fixture.hpp"

namespace {

using namespace cbt;
using namespace cbt::metatest;
using cbt::picturetest::body_of;
using cbt::picturetest::q;
using cbt::testing::HttpResponse;

std::string message_of(const HttpResponse& r) {
  const auto b = body_of(r);
  return b.is_object() && b.as_object().contains("message") && b.at("message").is_string()
             ? std::string(b.at("message").as_string())
             : r.body;
}

const std::string kHeic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(200, '\x01');

class PhotoMetadata : public picturetest::PictureServer {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    ASSERT_FALSE(pictures_dir().empty()) << "the pictures could not be made: install python3-pil (scripts/setup)";
    StartServer("cbt_photometa");
  }

  // What /wormhole serves for a storage path, to anyone (no token).
  std::optional<HttpResponse> served(const std::string& storagePath) {
    return call("GET", "/wormhole/" + storagePath, {}, false);
  }
  std::string storage_path_of(const std::string& url) { return url.substr(url.find("/wormhole/") + 10); }

  std::string owner = util::NewUUID();
};

// The media library's file upload: each picture stored under its own extension without its
// metadata, served without a token as the type of its bytes; a file of another kind as it came.
TEST_F(PhotoMetadata, TheMediaLibrarysFileUploadStoresPicturesWithoutMetadata) {
  const struct {
    std::string sent, name, type;
  } cases[] = {{"camera.jpg", "IMG_0001.JPG", "image/jpeg"},
               {"camera.png", "layar.png", "image/png"},
               {"camera.tif", "pindaian.tiff", "image/tiff"},
               {"camera.webp", "foto.webp", "image/webp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = picture(c.sent);
    auto r = upload("/api/v1/medias-bin", {{"parent_id", "", owner, ""}, {"file", c.name, sent, "application/octet-stream"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string path = storage_path_of(std::string(body_of(*r).at("data").as_string()));
    const std::string ext = c.name.substr(c.name.rfind('.'));
    EXPECT_TRUE(path.ends_with(ext)) << path << ": the extension is kept";
    auto got = served(path);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    ASSERT_NE(got->header("Content-Type"), nullptr);
    EXPECT_EQ(*got->header("Content-Type"), c.type);
    ASSERT_NE(got->header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*got->header("X-Content-Type-Options"), "nosniff");
    expect_bare_copy_of(got->body, sent, c.name);
  }
  // any other file is stored as it came
  const std::string notes = "catatan MAKE-SECRET rapat";
  auto r = upload("/api/v1/medias-bin", {{"parent_id", "", owner, ""}, {"file", "catatan.txt", notes, "text/plain"}});
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  auto got = served(storage_path_of(std::string(body_of(*r).at("data").as_string())));
  ASSERT_TRUE(got && got->status == 200);
  EXPECT_EQ(got->body, notes);
  // a picture whose parts cannot be told apart is refused, and leaves nothing
  const std::string broken = std::string("\xFF\xD8\xFF\xE1\x00\x10", 6) + "Exif GPS-SECRET" + std::string(64, 'x');
  const auto before = files_below("").size();
  r = upload("/api/v1/medias-bin", {{"parent_id", "", owner, ""}, {"file", "rusak.jpg", broken, "image/jpeg"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_NE(message_of(*r).find("the picture's parts cannot be read"), std::string::npos) << r->body;
  EXPECT_EQ(files_below("").size(), before);
}

// A question image zip: its questions' pictures stored without metadata, the pictures that make
// no question named with their reasons, everything else passed over unnamed.
TEST_F(PhotoMetadata, AQuestionImageZipStoresBarePicturesAndNamesThoseThatMakeNoQuestion) {
  const std::string bank = make_bank("FOTO");
  const std::string jpeg = picture("camera.jpg"), png = picture("camera.png"), webp = picture("camera.webp");
  auto r = upload("/api/v1/banksoals/" + bank + "/upload",
                  {{"master", "CITRA_foto.zip",
                    zip_of({{"soal/", ""},
                            {"soal/1_A_4.jpg", jpeg},
                            {"soal/2_B_4.PNG", png},
                            {"soal/3_C_4.heic", kHeic},
                            {"soal/4_D_4.webp", webp},
                            {"soal/animasi.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
                            {"soal/IMG_0001.JPG", jpeg},
                            {"soal/foto-tanpa-nama", jpeg},
                            {"soal/catatan.txt", "kunci jawaban"},
                            {"__MACOSX/soal/._1_A_4.jpg", "resource fork"}}),
                    "application/zip"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::map<std::string, std::string> skipped;
  const auto answer = body_of(*r);
  for (const auto& e : answer.at("data").as_array())
    skipped[std::string(e.at("name").as_string())] = std::string(e.at("reason").as_string());
  EXPECT_EQ(skipped.size(), 5u) << r->body;
  EXPECT_NE(skipped["soal/3_C_4.heic"].find("a HEIC picture, which makes no question"), std::string::npos);
  EXPECT_NE(skipped["soal/4_D_4.webp"].find("a WebP picture, which makes no question"), std::string::npos);
  EXPECT_NE(skipped["soal/animasi.gif"].find("a GIF picture, which makes no question"), std::string::npos);
  EXPECT_NE(skipped["soal/IMG_0001.JPG"].find("not named <number>_<answer>_<options>"), std::string::npos);
  EXPECT_NE(skipped["soal/foto-tanpa-nama"].find("a JPEG picture without the extension"), std::string::npos);
  // the questions made stay as they were: one for each well-named JPEG or PNG
  EXPECT_EQ(db->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank)), "2");
  const std::string media = db->sql("SELECT string_agg(name, ',' ORDER BY name) FROM medias WHERE parent_id = "
                                    "(SELECT id FROM medias WHERE parent_id = " + q(bank) + ")");
  std::vector<std::string> stored;
  for (std::size_t at = 0; at <= media.size();) {
    const auto comma = media.find(',', at);
    stored.push_back(media.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ASSERT_EQ(stored.size(), 2u) << media;
  for (const auto& path : stored) {
    auto got = served(path);
    ASSERT_TRUE(got && got->status == 200) << path;
    expect_bare_copy_of(got->body, path.ends_with(".png") ? png : jpeg, path);
  }
}

// A scanned-paper stack: each page stored as it came but for its metadata, the crop the server
// makes of it with none at all.
TEST_F(PhotoMetadata, ScannedPagesAreStoredBareAndTheirCropsHoldNoMetadata) {
  const std::string bank = make_bank("FOTO");
  const std::string jpeg = picture("camera.jpg"), tif = picture("camera.tif");
  auto r = upload("/api/v1/evaluations/" + bank + "/answer-paper",
                  {{"master", "lembar.zip", zip_of({{"SCAN_001.JPG", jpeg}, {"scan_002.tif", tif}}), "application/zip"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto pages = files_below("paper-answers"), crops = files_below("crop-answers");
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(crops.size(), 2u);
  for (const auto& page : pages) expect_bare_copy_of(read_all(page), page.ends_with(".JPG") ? jpeg : tif, page);
  for (const auto& crop : crops) {
    SCOPED_TRACE(crop);
    const std::string bytes = read_all(crop);
    EXPECT_EQ(secrets_in(bytes), std::set<std::string>{});
    for (const auto& m : jpeg_markers(bytes))
      EXPECT_TRUE(m == "E0" || m == "DB" || m == "C4" || m == "C0" || m == "DA") << "a crop with segment " << m;
    const Pixels shown = pixels_of(bytes);
    EXPECT_EQ(shown.w, 400);
    EXPECT_FALSE(shown.profile);
  }
}

// /wormhole: a picture is served as the type of its bytes; any other file as its name's type,
// never as HTML because of what it holds; nosniff always.
TEST_F(PhotoMetadata, StoredFilesAreServedAsTheTypeOfTheirBytes) {
  // a JPEG sent as a data URL is stored as PNG in a ".jpeg" file
  const std::string jpeg = picture("camera.jpg");
  auto r = call("POST", "/api/v1/medias",
                R"({"parent_id":")" + owner + R"(","media":"data:image/jpeg;base64,)" + util::Base64Encode(jpeg) + R"("})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string stored = storage_path_of(std::string(body_of(*r).at("data").as_string()));
  EXPECT_TRUE(stored.ends_with(".jpeg")) << stored;
  auto got = served(stored);
  ASSERT_TRUE(got && got->status == 200);
  EXPECT_EQ(*got->header("Content-Type"), "image/png");
  EXPECT_EQ(got->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  const std::string html = "<!DOCTYPE html><html><script>alert(1)</script></html>";
  const std::string png = picture("camera.png.shown.png");
  const struct {
    std::string name, bytes, type;
  } files[] = {{"gambar.html", png, "image/png"},                    // a picture by its bytes
               {"bukan-gambar.png", html, "image/png"},              // no picture: by its name, never as HTML
               {"catatan.txt", html, "text/plain; charset=utf-8"},   // the same
               {"foto.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'), "image/png"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    r = upload("/api/v1/medias-bin", {{"parent_id", "", owner, ""}, {"file", f.name, f.bytes, "application/octet-stream"}});
    if (f.name == "foto.jpg") {
      // a PNG header alone is no picture whose parts can be read: refused, nothing to serve
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500) << r->body;
      continue;
    }
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    got = served(storage_path_of(std::string(body_of(*r).at("data").as_string())));
    ASSERT_TRUE(got && got->status == 200);
    EXPECT_EQ(*got->header("Content-Type"), f.type);
    EXPECT_EQ(*got->header("X-Content-Type-Options"), "nosniff");
  }
}

// A CMYK JPEG without a profile and a JPEG with stray bytes before a few hundred of its segments
// are stored as a browser shows them; a HEIC photo is refused naming its format.
TEST_F(PhotoMetadata, DataURLPicturesAreReadAsABrowserReadsThem) {
  auto store = [&](const std::string& type, const std::string& bytes, std::string* failure) {
    auto r = call("POST", "/api/v1/medias",
                  R"({"parent_id":")" + owner + R"(","media":"data:)" + type + ";base64," + util::Base64Encode(bytes) +
                      R"("})");
    if (!r || r->status != 200) {
      *failure = r ? message_of(*r) : "no answer";
      return std::string();
    }
    return read_all(srv->storage_path() + "/" + storage_path_of(std::string(body_of(*r).at("data").as_string())));
  };
  for (const std::string name : {"cmyk-bare", "damaged"}) {
    SCOPED_TRACE(name);
    std::string failure;
    const std::string png = store("image/jpeg", picture(name + ".jpg"), &failure);
    ASSERT_FALSE(png.empty()) << failure;
    const auto d = difference(pixels_of(png), pixels_of(picture(name + ".browser.png")));
    EXPECT_LE(d.most, 1) << "mean " << d.mean;
  }
  for (const std::string declared : {"image/heic", "image/jpeg"}) {
    SCOPED_TRACE(declared);
    std::string failure;
    EXPECT_TRUE(store(declared, kHeic, &failure).empty());
    EXPECT_EQ(failure, "invalid image, extension not support: a HEIC picture, declared as " + declared +
                           "; send the picture as JPEG or PNG");
  }
}

// A photo zip that cannot be read within its time: the photos read are set, every other one is
// named, none of them left on disk; never a refusal of the whole zip.
TEST_F(PhotoMetadata, APhotoZipTooLargeForItsTimeSetsWhatItReadAndNamesTheRest) {
  const std::string photo = picture("flat-48mp.jpg");
  // The first photo small, read within the time however busy the machine (a worker runs below
  // every ordinary process): the rest are slow to read.
  const std::string first = picture("camera.jpg");
  ASSERT_FALSE(photo.empty());
  ASSERT_FALSE(first.empty());
  constexpr int kPhotos = 40;
  std::vector<cbt::testing::RawEntry> entries;
  for (int i = 1; i <= kPhotos; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "F%03d", i);
    db->sql("INSERT INTO pesertas (id, no_ujian) VALUES (" + q(util::NewUUID()) + ", '" + number + "')");
    entries.push_back(
        {std::string("kelas/") + number + ".jpg", i == 1 ? first : photo, ZIP_OPSYS_UNIX, 0100644u << 16, ZIP_CM_STORE});
  }
  auto r = upload("/api/v1/pesertas-photos", {{"photos", "kelas.zip", zip_of(entries), "application/zip"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Answered at the route's time, counted as the server counts it (from the upload's arrival
  // whole), with room for storing what was read on a busy machine; reading all forty photos
  // would not leave any of them named below.
  const auto took = srv->logged_latency("POST", "/api/v1/pesertas-photos");
  ASSERT_TRUE(took) << srv->stdout_text().substr(0, 2000);
#ifdef __SANITIZE_ADDRESS__
  constexpr auto kRoom = std::chrono::seconds(25);  // the photo being read when time runs out is read slower
#else
  constexpr auto kRoom = std::chrono::seconds(10);
#endif
  EXPECT_LT(*took, api::Spec{}.timeout + kRoom);
  const auto data = body_of(*r).at("data");
  std::set<std::string> named;
  for (const auto& e : data.at("not_read").as_array()) {
    named.insert(std::string(e.at("name").as_string()));
    EXPECT_EQ(e.at("reason"), "not read within the upload's time: send it again in a smaller zip");
  }
  const int set = std::stoi(db->sql("SELECT count(*) FROM pesertas WHERE ava LIKE 'qorv-output-photo/kelas/%'"));
  EXPECT_GT(set, 0) << "no photo was set";
  EXPECT_EQ(set + static_cast<int>(named.size()), kPhotos) << r->body;
  EXPECT_FALSE(named.empty()) << "every photo was read: the machine outran the test";
  // on disk: the photos set, and nothing of the others (no temporary files either)
  const auto files = files_below("qorv-output-photo");
  EXPECT_EQ(static_cast<int>(files.size()), set);
  for (const auto& f : files) {
    const std::string number = f.substr(f.rfind('/') + 1, 4);
    EXPECT_EQ(named.count("kelas/" + number + ".jpg"), 0u) << f;
    EXPECT_EQ(db->sql("SELECT count(*) FROM pesertas WHERE no_ujian = '" + number + "' AND ava IS NOT NULL"), "1");
  }
}

}  // namespace
