// Pictures built to cost, sent as essay answer images to the real server: each is refused by name
// from its header within a second, in a parse worker, leaving no file and no change of the answer,
// and the server's own memory does not move; an honest photo is stored as a PNG of its size.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/exam_sheet_fixture.hpp"
#include "support/http_client.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using namespace cbt::sheettest;

// ---- pictures made here -------------------------------------------------------------------------

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A picture of `bands` bands whose pixels differ (a gradient), as libvips encodes it.
std::string encode(int w, int h, int bands, bool jpeg, const std::vector<std::pair<const char*, int>>& opts,
                   bool cmyk = false, bool sixteen = false) {
  reader::pictures::InitImages();
  VipsImage *xyz = nullptr, *img = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, w, h, nullptr), 0);
  VipsImage* joined = xyz;
  g_object_ref(joined);
  if (bands > 2) {
    VipsImage* more = nullptr;
    VipsImage* band0 = nullptr;
    EXPECT_EQ(vips_extract_band(xyz, &band0, 0, nullptr), 0);
    std::vector<VipsImage*> all{xyz};
    for (int b = 2; b < bands; ++b) all.push_back(band0);
    EXPECT_EQ(vips_bandjoin(all.data(), &more, static_cast<int>(all.size()), nullptr), 0);
    g_object_unref(band0);
    g_object_unref(joined);
    joined = more;
  }
  if (sixteen) {
    EXPECT_EQ(vips_cast_ushort(joined, &img, nullptr), 0);
  } else {
    EXPECT_EQ(vips_cast_uchar(joined, &img, nullptr), 0);
  }
  if (cmyk) {
    VipsImage* tagged = nullptr;
    EXPECT_EQ(vips_copy(img, &tagged, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr), 0);
    g_object_unref(img);
    img = tagged;
  } else if (sixteen) {
    VipsImage* tagged = nullptr;
    EXPECT_EQ(vips_copy(img, &tagged, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr), 0);
    g_object_unref(img);
    img = tagged;
  }
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = 0;
  auto opt = [&](const char* name) {
    for (const auto& [n, v] : opts)
      if (std::string_view(n) == name) return v;
    return -1;
  };
  if (jpeg) {
    rc = opt("interlace") > 0 ? vips_jpegsave_buffer(img, &buf, &len, "Q", 90, "interlace", TRUE, nullptr)
                              : vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  } else {
    rc = opt("interlace") > 0 ? vips_pngsave_buffer(img, &buf, &len, "interlace", TRUE, nullptr)
                              : vips_pngsave_buffer(img, &buf, &len, nullptr);
  }
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  g_object_unref(joined);
  g_object_unref(xyz);
  return out;
}

// The JPEG with the size its frame header claims changed (the data stays that of the small one).
std::string jpeg_claiming(std::string jpeg, int w, int h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h & 0xFF);
      jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The JPEG with an EXIF segment of one entry, its orientation, right after its start.
std::string with_orientation(const std::string& jpeg, int orientation) {
  std::string exif("Exif\0\0II*\0\x08\0\0\0", 14);
  exif += std::string("\x01\0", 2);                         // one entry:
  exif += std::string("\x12\x01\x03\0\x01\0\0\0", 8);         // 0x0112, one SHORT,
  exif += static_cast<char>(orientation) + std::string(3, '\0');  // its value
  exif += std::string(4, '\0');                              // no further directory
  const std::size_t len = exif.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + exif +
         jpeg.substr(2);
}

// The PNG with the size its IHDR claims changed, its checksum made right.
std::string png_claiming(std::string png, std::uint32_t w, std::uint32_t h) {
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  put_be32(png, 29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

// A progressive JPEG whose last scan is repeated `times` times before its end: each copy is a
// valid scan that a decoder walks over every block for.
std::string repeated_scan(const std::string& progressive, int times) {
  const auto last = progressive.rfind("\xFF\xDA");
  const auto end = progressive.rfind("\xFF\xD9");
  EXPECT_TRUE(last != std::string::npos && end != std::string::npos && last < end);
  const std::string scan = progressive.substr(last, end - last);
  std::string out = progressive.substr(0, end);
  for (int i = 0; i < times; ++i) out += scan;
  out += progressive.substr(end);
  return out;
}

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + util::Base64Encode(bytes);
}

// The peak resident memory of a process so far (VmHWM), in bytes.
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

// ---- the participant and the server -------------------------------------------------------------

class HostilePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    w = std::make_unique<SheetWorld>();
    tag = util::NewUUID().substr(0, 8);
    const auto bank = w->bank(kPersen, 2, {{tag + "q1", 2, {}}});
    const auto jadwal = w->jadwal(bank);
    token = "tok-" + util::NewUUID();
    p = w->peserta(util::GetHash(token));
    w->attempt(p, jadwal);
    w->sheet->Index(SheetWorld::as(p));
    row = w->one("SELECT id FROM jawaban_pesertas WHERE peserta_id = " + sql_text(p.Id));
    ASSERT_FALSE(row.empty());
    srv = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(srv->start()) << srv->stderr_text();
  }

  std::optional<cbt::testing::HttpResponse> upload(const std::string& dataUrl) {
    return cbt::testing::http_request(
        static_cast<unsigned short>(srv->port()), "POST", "/api/v1/ujian-peserta/upload",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        json::to_json(dto::JawabanUpload{row, dataUrl}));
  }
  std::string answer() { return w->one("SELECT coalesce(jawab, '-') FROM jawaban_pesertas WHERE id = " + sql_text(row)); }
  std::vector<std::string> stored() { return files_below(srv->storage_path() + "/student-answers"); }

  std::unique_ptr<SheetWorld> w;
  std::unique_ptr<test::ServerProcess> srv;
  std::string tag, token, row;
  domain::Peserta p;
};

TEST_F(HostilePictures, PicturesBuiltToCostAreRefusedByNameAtOnceAndLeaveNothing) {
  const std::string progressive = encode(64, 64, 3, true, {{"interlace", 1}});
  const std::string baseline = encode(64, 64, 3, true, {});
  struct Case {
    const char* what;
    std::string url;
    std::string refusal;  // the start of the answer's message
  } cases[] = {
      {"progressive JPEG, its last scan repeated 2,000 times",
       data_url("image/jpeg", repeated_scan(progressive, 2000)), "image: picture has too many scans"},
      {"progressive JPEG of 10000 x 10000", data_url("image/jpeg", jpeg_claiming(progressive, 10000, 10000)),
       "image: picture too large to decode whole"},
      {"interlaced 16-bit RGBA PNG of 8000 x 8000",
       data_url("image/png", png_claiming(encode(32, 32, 4, false, {{"interlace", 1}}, false, true), 8000, 8000)),
       "image: picture too large to decode whole"},
      {"interlaced PNG of 10000 x 10000",
       data_url("image/png", png_claiming(encode(32, 32, 3, false, {{"interlace", 1}}), 10000, 10000)),
       "image: picture too large to decode whole"},
      {"CMYK JPEG of 10000 x 10000", data_url("image/jpeg", jpeg_claiming(encode(64, 64, 4, true, {}, true), 10000, 10000)),
       "image: picture too large"},
      {"PNG header of 65535 x 65535", data_url("image/png", png_claiming(encode(32, 32, 3, false, {}), 65535, 65535)),
       "image: picture too large"},
      {"JPEG of 10000 x 10001", data_url("image/jpeg", jpeg_claiming(baseline, 10000, 10001)),
       "image: picture too large"},
      // a quarter turn reads the picture whole: 144 MB of pixels, refused before they are decoded
      {"JPEG of 8000 x 6000 held upright by its orientation",
       data_url("image/jpeg", jpeg_claiming(with_orientation(baseline, 6), 8000, 6000)),
       "image: picture too large to decode whole"},
  };
  const std::string before = answer();
  const std::uint64_t rssBefore = peak_rss(srv->pid());
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    const auto r = upload(c.url);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 500) << c.what << ": " << r->body;
    const auto msg = json::parse(r->body)->as_object().at("message").as_string();
    EXPECT_EQ(std::string_view(msg).substr(0, c.refusal.size()), c.refusal) << c.what << ": " << msg;
    // refused from the header: a decode of any of these takes many seconds of CPU (the bound
    // leaves room for a loaded two-core machine's worker round trip)
    EXPECT_LT(took, std::chrono::seconds(4)) << c.what;
    EXPECT_TRUE(stored().empty()) << c.what;
  }
  EXPECT_EQ(answer(), before);
  // Read in a worker: the server itself holds the upload, never a decoded picture.
  EXPECT_LT(peak_rss(srv->pid()) - rssBefore, 32ull << 20);
}

// A phone's photo held upright (stored on its side, EXIF orientation 6) is stored upright.
TEST_F(HostilePictures, AnHonestPhotoIsStoredAsAPngOfItsSize) {
  const std::string photo = with_orientation(encode(1200, 1600, 3, true, {}), 6);
  const auto r = upload(data_url("image/jpeg", photo));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".jpeg")) << files[0];
  std::ifstream in(files[0], std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &img, nullptr), 0);
  EXPECT_EQ(vips_image_get_width(img), 1600);
  EXPECT_EQ(vips_image_get_height(img), 1200);
  g_object_unref(img);
  EXPECT_NE(answer().find(std::filesystem::path(files[0]).filename().string()), std::string::npos) << answer();
}

// The route finds the data URL in the body without parsing it, and the worker reads the string as
// the binder would have: its escapes, the last of its members, a key in another case; a string
// the binder would have refused is refused as an unbindable body, leaving nothing.
TEST_F(HostilePictures, TheDataURLIsReadAsTheBodySentIt) {
  // Large enough to be left unread by the route (small values are bound with the rest).
  const std::string b64 = util::Base64Encode(encode(400, 300, 3, false, {}));
  ASSERT_GT(b64.size(), 4096u);
  const std::string ok = "data:image/png;base64," + b64;
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"escaped slashes and letters", "{\"id\":\"" + row + "\",\"base64\":\"data:image\\/p\\u006eg;base64," + b64 + "\"}",
       200},
      {"the last of two members, in another case",
       "{\"base64\":\"data:image/gif;base64,R0lGODlh\",\"id\":\"" + row + "\",\"BASE64\":\"" + ok + "\"}", 200},
      {"a member in a nested object is not the picture",
       "{\"id\":\"" + row + "\",\"x\":{\"base64\":\"no\"},\"base64\":\"" + ok + "\"}", 200},
      {"a raw tab inside the string", "{\"id\":\"" + row + "\",\"base64\":\"data:image/png;\tbase64," + b64 + "\"}", 400},
      {"a malformed escape", "{\"id\":\"" + row + "\",\"base64\":\"data:image/png;base64,\\q" + b64 + "\"}", 400},
      {"a number in place of the string", "{\"id\":\"" + row + "\",\"base64\":12}", 400},
      {"a body cut short", "{\"id\":\"" + row + "\",\"base64\":\"" + ok, 400},
  };
  std::size_t files = 0;
  for (const auto& c : cases) {
    const auto r = cbt::testing::http_request(static_cast<unsigned short>(srv->port()), "POST",
                                              "/api/v1/ujian-peserta/upload",
                                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                              c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (c.status == 200) {
      ++files;
      EXPECT_NE(r->body.find(".png"), std::string::npos) << c.what << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, "Bad Request") << c.what;
    }
    EXPECT_EQ(stored().size(), files) << c.what;
  }
}

}  // namespace
