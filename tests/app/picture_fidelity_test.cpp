// Phone photos sent to the real server binary are stored as a browser shows them: turned by their
// EXIF orientation, converted to sRGB from their colour profile, and without the metadata they
// carried (GPS position, device, profile). The pictures and their references are made by PIL
// (tests/fixtures/pictures/make_pictures.py); the routes are the media library, a participant's
// photo and the participants' photo zip, whose entries not read are named. Scanned-paper stacks
// of every page kind, and the ones refused by a page, which leave nothing.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/picture_pixels.hpp"
#include "app/picture_server_fixture.hpp"
#include "app/scan_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "app/word_writers.hpp"
#include "app/zip_fixture.hpp"
#include "db/db_env.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using cbt::picturetest::body_of;
using cbt::picturetest::Difference;
using cbt::picturetest::difference;
using cbt::picturetest::Pixels;
using cbt::picturetest::pixels_of;
using cbt::picturetest::q;
using cbt::testing::HttpResponse;

std::string read_all(const std::string& path) { return picturetest::file_bytes(path); }

// The chunk types of a PNG, in order.
std::vector<std::string> png_chunks(const std::string& png) {
  std::vector<std::string> out;
  if (png.substr(0, 8) != std::string("\x89PNG\r\n\x1a\n", 8)) return {"<not a PNG>"};
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t len = (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                              (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    out.push_back(png.substr(at + 4, 4));
    at += 12 + std::size_t(len);
  }
  return out;
}

// Stored without what the sent file carried: no EXIF, profile, text or time chunk.
void expect_bare_png(const std::string& png, const std::string& what) {
  const auto chunks = png_chunks(png);
  ASSERT_FALSE(chunks.empty()) << what;
  EXPECT_EQ(chunks.front(), "IHDR") << what;
  for (const auto& c : chunks)
    EXPECT_TRUE(c == "IHDR" || c == "IDAT" || c == "IEND" || c == "PLTE" || c == "tRNS" || c == "pHYs")
        << what << " keeps a " << c << " chunk";
  EXPECT_EQ(png.find("samsung"), std::string::npos) << what;
}

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + util::Base64Encode(bytes);
}

// ---- the pictures, made once ---------------------------------------------------------------------

class PictureFidelity : public picturetest::PictureServer {
 protected:
  static void SetUpTestSuite() {
    pictures = new cbt::testing::TempDir();
    const std::string cmd = cbt::testing::writers::debian_python() + " " + CBT_SOURCE_DIR +
                            "/tests/fixtures/pictures/make_pictures.py " + pictures->path() + " 2>&1";
    made = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete pictures;
    pictures = nullptr;
  }
  static std::string picture(const std::string& name) { return read_all(pictures->path() + "/" + name); }
  static Pixels reference(const std::string& name) { return pixels_of(picture(name)); }

  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    ASSERT_TRUE(made) << "the pictures could not be made: install python3-pil and libgs-common (scripts/setup)";
    StartServer("cbt_pictures");
  }

  std::optional<HttpResponse> upload(const std::string& target, const std::string& field, const std::string& bytes) {
    return PictureServer::upload(target, {{field, "upload.zip", bytes, "application/zip"}});
  }

  // The bytes of a picture stored through the media library.
  std::string store_media(const std::string& type, const std::string& bytes, std::string* failure = nullptr) {
    auto r = call("POST", "/api/v1/medias",
                  R"({"parent_id":")" + owner + R"(","media":")" + data_url(type, bytes) + R"("})");
    if (!r || r->status != 200) {
      if (failure) *failure = r ? r->body : "no answer";
      return "";
    }
    const std::string url(body_of(*r).at("data").as_string());
    return read_all(srv->storage_path() + "/" + url.substr(url.find("/wormhole/") + 10));
  }

  static inline cbt::testing::TempDir* pictures = nullptr;
  static inline bool made = false;
  std::string owner = util::NewUUID();
};

// Every orientation a camera writes, the wide-gamut profiles of today's phones and CMYK pictures
// with and without their profile, through the media library: each stored as the reference (what a
// browser shows), differing from the naive copy of the file's pixels where the turn or the
// conversion moves them, and bare of the sent file's metadata.
TEST_F(PictureFidelity, PhotosAreStoredAsABrowserShowsThem) {
  struct Case {
    std::string file, type;
    bool moves;  // the reference differs from the file's own pixels
  };
  std::vector<Case> cases;
  for (int o = 1; o <= 8; ++o) cases.push_back({"orient-" + std::to_string(o), "image/jpeg", o != 1});
  cases.push_back({"p3", "image/jpeg", true});
  cases.push_back({"p3-png", "image/png", true});
  cases.push_back({"adobe", "image/jpeg", true});
  cases.push_back({"cmyk-profile", "image/jpeg", true});
  for (const auto& c : cases) {
    const std::string what = c.file + " as " + c.type;
    SCOPED_TRACE(what);
    const std::string sent = picture(c.file + (c.type == "image/png" ? ".png" : ".jpg"));
    ASSERT_FALSE(sent.empty());
    std::string failure;
    const std::string png = store_media(c.type, sent, &failure);
    ASSERT_FALSE(png.empty()) << failure;
    expect_bare_png(png, what);
    const Pixels stored = pixels_of(png), ref = reference(c.file + ".ref.png");
    ASSERT_EQ(stored.w, ref.w);
    ASSERT_EQ(stored.h, ref.h);
    const Difference d = difference(stored, ref);
    EXPECT_LE(d.mean, 1.0) << "most " << d.most;
    EXPECT_LE(d.most, 8);
    if (c.moves && c.file.rfind("cmyk", 0) != 0) {
      const Pixels raw = reference(c.file + ".raw.png");
      if (raw.w == stored.w && raw.h == stored.h) {
        EXPECT_GT(difference(stored, raw).mean, 3.0) << "stored as sent";
      }
    }
  }

  // A CMYK JPEG without a profile is shown as a browser shows it: each of red, green and blue is
  // its ink's sample as the file stores it (Adobe's inverted samples, which libvips turns back)
  // times black's, over 255, rounded down.
  const std::string bare = picture("cmyk-bare.jpg");
  std::string failure;
  const std::string png = store_media("image/jpeg", bare, &failure);
  ASSERT_FALSE(png.empty()) << failure;
  expect_bare_png(png, "cmyk-bare");
  reader::pictures::InitImages();
  VipsImage* in = nullptr;
  ASSERT_EQ(vips_jpegload_buffer(const_cast<char*>(bare.data()), bare.size(), &in, nullptr), 0);
  ASSERT_EQ(vips_image_get_bands(in), 4);
  std::size_t len = 0;
  auto* cmyk = static_cast<unsigned char*>(vips_image_write_to_memory(in, &len));
  Pixels browser;
  browser.w = vips_image_get_width(in), browser.h = vips_image_get_height(in), browser.bands = 3;
  for (std::size_t i = 0; i + 4 <= len; i += 4)
    for (int c = 0; c < 3; ++c) browser.px.push_back(static_cast<unsigned char>((255 - cmyk[i + c]) * (255 - cmyk[i + 3]) / 255));
  g_free(cmyk);
  g_object_unref(in);
  const Pixels stored = pixels_of(png);
  const Difference d = difference(stored, browser);
  EXPECT_EQ(d.most, 0) << "mean " << d.mean;
  // and the profile the sent one carried is not taken for granted: the stored red patch differs
  // from the profiled file's by what the two conversions differ
  EXPECT_GT(difference(stored, pixels_of(store_media("image/jpeg", picture("cmyk-profile.jpg")))).mean, 0.5);
}

// A participant's own photo ("ava"): a phone's photo held upright in P3 loses its turn and its
// metadata the same way.
TEST_F(PictureFidelity, AParticipantsPhotoIsStoredUpright) {
  const std::string agama = util::NewUUID(), jurusan = util::NewUUID();
  db->sql("INSERT INTO agamas (id, kode, nama) VALUES (" + q(agama) + ", 'PA', 'A')");
  db->sql("INSERT INTO jurusans (id, kode, nama) VALUES (" + q(jurusan) + ", 'PJ', 'J')");
  const std::string form = R"({"sesi":1,"no_ujian":"FOTO-1","agama_id":")" + agama + R"(","jurusan_id":")" + jurusan +
                           R"(","nama":"Siswa","password":"pw","status":1,"antiblock":false,"ava":")" +
                           data_url("image/jpeg", picture("orient-6.jpg")) + R"("})";
  auto r = call("POST", "/api/v1/pesertas", form);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string ava = db->sql("SELECT ava FROM pesertas WHERE no_ujian = 'FOTO-1'");
  const std::string png = read_all(srv->storage_path() + "/" + ava);
  expect_bare_png(png, ava);
  const Pixels stored = pixels_of(png), ref = reference("orient-6.ref.png");
  ASSERT_EQ(stored.w, ref.w);
  ASSERT_EQ(stored.h, ref.h);
  EXPECT_LE(difference(stored, ref).mean, 1.0);
}

// A photo zip: each JPEG or PNG is read like a participant's photo (upright, sRGB, metadata gone)
// and stored as PNG under the entry's own name; every entry not read is named with its reason.
TEST_F(PictureFidelity, AZipsPhotosAreReadAndTheOthersNamed) {
  for (const char* n : {"ZIP-1", "ZIP-2", "ZIP-3"})
    db->sql("INSERT INTO pesertas (id, no_ujian) VALUES (" + q(util::NewUUID()) + ", '" + n + "')");
  const std::string cut = picture("orient-1.jpg").substr(0, 1200);
  const std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  auto r = upload("/api/v1/pesertas-photos", "photos",
                  zip_of({{"fotos/", ""},
                          {"fotos/ZIP-1.jpg", picture("orient-6.jpg")},
                          {"fotos/ZIP-2.PNG", picture("p3-png.png")},
                          {"fotos/ZIP-3.heic", heic},
                          {"fotos/ZIP-3.jpg", cut},
                          {"fotos/NOBODY.jpg", picture("adobe.jpg")},
                          {"fotos/catatan.txt", "daftar foto"},
                          {"__MACOSX/fotos/._ZIP-1.jpg", "resource fork"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto data = body_of(*r).at("data");
  EXPECT_EQ(data.at("unassigned"), boost::json::array({"qorv-output-photo/fotos/NOBODY.jpg"}));
  std::map<std::string, std::string> notRead;
  for (const auto& e : data.at("not_read").as_array())
    notRead[std::string(e.at("name").as_string())] = std::string(e.at("reason").as_string());
  ASSERT_EQ(notRead.size(), 3u) << r->body;
  EXPECT_NE(notRead["fotos/ZIP-3.heic"].find("HEIC picture, which is not read"), std::string::npos);
  EXPECT_NE(notRead["fotos/ZIP-3.jpg"].find("could not be read"), std::string::npos) << notRead["fotos/ZIP-3.jpg"];
  EXPECT_EQ(notRead["fotos/catatan.txt"], "not a JPEG or PNG photo");

  auto ava = [&](const char* n) { return db->sql(std::string("SELECT coalesce(ava, '-') FROM pesertas WHERE no_ujian = '") + n + "'"); };
  EXPECT_EQ(ava("ZIP-1"), "qorv-output-photo/fotos/ZIP-1.jpg");
  EXPECT_EQ(ava("ZIP-2"), "qorv-output-photo/fotos/ZIP-2.PNG");
  EXPECT_EQ(ava("ZIP-3"), "-");
  EXPECT_FALSE(std::filesystem::exists(srv->storage_path() + "/qorv-output-photo/fotos/ZIP-3.jpg"));
  const struct {
    const char* stored;
    const char* ref;
  } read[] = {{"fotos/ZIP-1.jpg", "orient-6.ref.png"}, {"fotos/ZIP-2.PNG", "p3-png.ref.png"}, {"fotos/NOBODY.jpg", "adobe.ref.png"}};
  for (const auto& one : read) {
    SCOPED_TRACE(one.stored);
    const std::string png = read_all(srv->storage_path() + "/qorv-output-photo/" + one.stored);
    expect_bare_png(png, one.stored);
    const Pixels stored = pixels_of(png), ref = reference(one.ref);
    ASSERT_EQ(stored.w, ref.w);
    ASSERT_EQ(stored.h, ref.h);
    EXPECT_LE(difference(stored, ref).mean, 1.0);
  }
}

// Scanned papers: JPEG pages in any letter case, PNG and TIFF pages are all stored and cropped;
// a stack with a page cut short or of a format that is not read is refused by that page's name and
// leaves no file, and the mended stack sent again is stored once.
TEST_F(PictureFidelity, ScannedStacksOfEveryPageKind) {
  const std::string bank = make_bank("SCAN");
  ASSERT_FALSE(HasFailure());
  const std::string target = "/api/v1/evaluations/" + bank + "/answer-paper";

  // pages of 1300 x 1000: a grey PNG, a one-bit TIFF, JPEGs named as scanners and phones name them
  reader::pictures::InitImages();
  auto encode = [](const std::string& jpeg, const char* suffix) {
    VipsImage* img = nullptr;
    EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &img, nullptr), 0);
    VipsImage* grey = nullptr;
    EXPECT_EQ(vips_colourspace(img, &grey, VIPS_INTERPRETATION_B_W, nullptr), 0);
    void* buf = nullptr;
    std::size_t len = 0;
    if (std::string_view(suffix) == ".png") {
      EXPECT_EQ(vips_pngsave_buffer(grey, &buf, &len, nullptr), 0);
    } else {
      EXPECT_EQ(vips_tiffsave_buffer(grey, &buf, &len, "bitdepth", 1, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4,
                                     nullptr),
                0)
          << vips_error_buffer();
    }
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    g_object_unref(grey);
    g_object_unref(img);
    return out;
  };
  const std::string page = scantest::scan_jpeg(1300, 1000, {0, 0, 0}, 300, 200, {255, 255, 255});
  // two pages in one TIFF, as a scanner's "one file" setting writes them
  auto two_pages = [&] {
    VipsImage* one = nullptr;
    EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(page.data()), page.size(), &one, nullptr), 0);
    VipsImage* both[] = {one, one};
    VipsImage *joined = nullptr, *paged = nullptr;
    EXPECT_EQ(vips_arrayjoin(both, &joined, 2, "across", 1, nullptr), 0);
    EXPECT_EQ(vips_copy(joined, &paged, nullptr), 0);
    vips_image_set_int(paged, "page-height", 1000);
    void* buf = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(vips_tiffsave_buffer(paged, &buf, &len, nullptr), 0) << vips_error_buffer();
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    for (VipsImage* i : {paged, joined, one}) g_object_unref(i);
    return out;
  };
  const std::vector<cbt::testing::RawEntry> good = {{"SCAN_001.JPG", page},   {"scan_002.Jpeg", page},
                                                    {"scan_003.png", encode(page, ".png")},
                                                    {"scan_004.tif", encode(page, ".tif")},
                                                    {"catatan.txt", "bukan halaman"}};
  auto stored = [&] { return files_below("paper-answers").size() + files_below("crop-answers").size(); };

  struct Refused {
    const char* what;
    cbt::testing::RawEntry bad;
    std::string message;  // a part of the answer's message
  };
  const std::vector<Refused> refused = {
      {"a page cut at half", {"SCAN_021.JPG", page.substr(0, page.size() / 2)}, "page SCAN_021.JPG"},
      {"an empty page", {"SCAN_021.jpg", ""}, "page SCAN_021.jpg"},
      {"a HEIC page", {"IMG_0021.HEIC", std::string("\0\0\0\x18" "ftypheic", 12)}, "page IMG_0021.HEIC is a HEIC picture"},
      {"a PNG under a JPEG name", {"SCAN_021.jpg", encode(page, ".png")}, "page SCAN_021.jpg could not be read"},
      {"a TIFF of two pages", {"SCAN_021.tiff", two_pages()}, "page SCAN_021.tiff: image: picture has several pages (2)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto entries = good;
    entries.insert(entries.begin() + 2, c.bad);  // after pages already stored
    auto r = upload(target, "master", zip_of(entries));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    const std::string message = body_of(*r).at("message").is_string() ? std::string(body_of(*r).at("message").as_string()) : "";
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(stored(), 0u) << "a refused stack left files";
  }

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto r = upload(target, "master", zip_of(good));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(*r).at("data").as_array().size(), 4u) << r->body;
    EXPECT_EQ(stored(), 8u * round);
  }
  // each crop shows the page's black corner, whatever the page's kind
  for (const auto& crop : files_below("crop-answers")) {
    EXPECT_TRUE(crop.ends_with(".JPG") || crop.ends_with(".Jpeg") || crop.ends_with(".jpg")) << crop;
    const Pixels px = pixels_of(read_all(crop));
    ASSERT_EQ(px.w, 400);
    EXPECT_LE(px.px[(std::size_t(10) * px.w + 10) * px.bands], 20) << crop;
    EXPECT_GE(px.px[(std::size_t(290) * px.w + 390) * px.bands], 235) << crop;
  }
}

}  // namespace
