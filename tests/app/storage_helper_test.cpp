/*
 * Follows a picture from a data URL to a PNG below the storage folder and on to its public URL and
 * back, then checks the image sources found in question HTML against that folder. Pictures are
 * drawn with libvips in memory, so no sample files are needed. Tests of storing use a fixture that
 * gives each of them a fresh folder and a helper configured for it; the header, source and path
 * checks call the picture functions directly. Refusals are compared by their message, and refused
 * stores are followed by a look at what the folder holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <regex>

#include "app/storage_fixture.hpp"
#include "config/config.hpp"
#include "domain/errors.hpp"
#include "helper/storage_helper.hpp"
#include "util/crypto.hpp"
#include "reader/pictures/image.hpp"
#include "util/storage_path.hpp"

namespace {

using cbt::testing::TempDir;
using cbt::testing::list_files;
using cbt::testing::read_file;

// The fixture sets this as the asset address; a public URL is this text, then "/wormhole/", then
// the stored path.
constexpr const char* kBase = "https://cbt.example.sch.id";

// A small picture whose pixels differ from each other, encoded as PNG or JPEG.
std::string make_picture(bool jpeg) {
  // libvips has to be initialised before its first operation, and a filtered run may start with
  // any test, so the picture makers do this themselves.
  cbt::reader::pictures::InitImages();
  VipsImage *xyz = nullptr, *img = nullptr;
  // Each pixel holds its own coordinates: band 0 is x and band 1 is y, so the pixel at (3, 2) is
  // 3, 2. The 7 x 5 size gives 35 pixels, the number the size limit test relies on.
  EXPECT_EQ(vips_xyz(&xyz, 7, 5, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(xyz, &img, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  // The saver allocates the buffer and hands it over; it is copied into a string and released with
  // g_free, not free or delete.
  int rc = jpeg ? vips_jpegsave_buffer(img, &buf, &len, nullptr) : vips_pngsave_buffer(img, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  g_object_unref(xyz);
  return out;
}

// The decoded pixels of a PNG, with its width and height in front.
std::string png_pixels(const std::string& png) {
  // The loader reads from the caller's bytes without copying them, and pixels are decoded only
  // when asked for, so `png` must stay alive until they are written to memory.
  VipsImage* img = nullptr;
  if (vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &img, nullptr) != 0) return "not a png";
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(img, &size);
  // The length is passed explicitly because pixels contain zero bytes; the very first one, at (0,
  // 0), would end a C string.
  std::string out = std::to_string(vips_image_get_width(img)) + "x" + std::to_string(vips_image_get_height(img)) +
                    ":" + std::string(static_cast<char*>(mem), size);
  g_free(mem);
  g_object_unref(img);
  return out;
}

// The type goes in unchecked, so a test can declare a wrong, misspelled or upper-case type for any
// bytes.
std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + cbt::util::Base64Encode(bytes);
}

// Turns throwing and not throwing into one string, so a single comparison checks both that a call
// failed and why. Only exceptions derived from std::exception are caught; others reach the test
// runner.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// A new instance is made for each test, so listing the folder shows only what that test wrote. The
// member order matters: `storage` is declared first and destroyed last, so the folder outlives the
// helper.
class StorageHelperTest : public ::testing::Test {
 protected:
  StorageHelperTest() {
    cfg.Storage.Path = storage.path();
    cfg.Server.ServerAssetURL = kBase;
    helper = cbt::helper::NewStorageHelper(cfg);
  }
  TempDir storage;
  cbt::config::Config cfg;
  std::shared_ptr<cbt::domain::StorageHelper> helper;
};

TEST_F(StorageHelperTest, DataUrlToStoredFileToPublicUrlAndBack) {
  const std::string png = make_picture(false);
  const std::string path = helper->StoreBase64Image(cbt::Context::background(), "student-answers", data_url("image/png", png));

  // The path is relative to the storage folder, and its file name is a random UUID: the third
  // group starts with the version digit 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(path, std::regex("student-answers/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << path;
  const std::string file = storage / path;
  // Pixels are compared instead of file bytes, because encoding the same picture again need not
  // give the same bytes.
  EXPECT_EQ(png_pixels(read_file(file)), png_pixels(png));
  EXPECT_EQ(cbt::testing::mode_of(file), 0644u);
  EXPECT_EQ(list_files(storage.path()), std::vector<std::string>{path});  // no temporary file left

  const std::string url = helper->GetAssetURL(path);
  EXPECT_EQ(url, std::string(kBase) + "/wormhole/" + path);
  EXPECT_EQ(helper->ReverseAssetPath(url), path);
  // Inside longer text every occurrence is turned back, whichever quote ends it, and the markup
  // around it stays as it was.
  EXPECT_EQ(helper->ReverseAssetPath("<img src=\"" + url + "\"><a href='" + url + "'>"),
            "<img src=\"" + path + "\"><a href='" + path + "'>");
}

TEST_F(StorageHelperTest, JpegIsStoredAsPngUnderItsDeclaredExtension) {
  const std::string jpeg = make_picture(true);
  const std::string path = helper->StoreBase64Image(cbt::Context::background(), "qorv-setting", data_url("image/jpeg", jpeg));
  EXPECT_TRUE(path.starts_with("qorv-setting/") && path.ends_with(".jpeg")) << path;
  const std::string bytes = read_file(storage / path);
  // The name ends in .jpeg but the content starts with the PNG signature, so whoever reads a
  // stored file must go by its bytes and not by its extension.
  EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
  // Only the size is compared: JPEG is lossy, so the pixel values may differ from those drawn.
  EXPECT_EQ(png_pixels(bytes).substr(0, 4), "7x5:");
}

TEST_F(StorageHelperTest, RefusedDataUrlsWriteNothing) {
  const std::string png = make_picture(false);
  const std::string jpeg = make_picture(true);
  // The HEIC rows hold a 24-byte file type box whose first four bytes are its length, 0x18. They
  // need an explicit string length because of the leading zeros, and the literal is split after
  // \x18 because the f of "ftyp" would otherwise be read as another hex digit.
  struct Case {
    std::string data;
    std::string error;  // the whole text, or a prefix when it ends in "*"
  } cases[] = {
      // the refusal names the picture's format when its bytes show one
      {data_url("image/gif", "GIF89a....."), "invalid image, extension not support: a GIF picture, declared as image/gif; send the picture as JPEG or PNG"},
      {data_url("image/jpg", jpeg),
       "invalid image, extension not support: a JPEG picture, declared as image/jpg; send the picture as JPEG or PNG"},
      {data_url("image/PNG", png),
       "invalid image, extension not support: a PNG picture, declared as image/PNG; send the picture as JPEG or PNG"},
      {"data:image/png;charset=utf-8;base64," + cbt::util::Base64Encode(png),
       "invalid image, extension not support: a PNG picture, declared as image/png;charset=utf-8; send the picture as "
       "JPEG or PNG"},
      {data_url("image/gif", "not a picture"), "invalid image, extension not support"},
      // a phone's HEIC photo, declared as what it is or as a JPEG
      {data_url("image/heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)),
       "invalid image, extension not support: a HEIC picture, declared as image/heic; send the picture as JPEG or PNG"},
      {data_url("image/jpeg", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)),
       "invalid image, extension not support: a HEIC picture, declared as image/jpeg; send the picture as JPEG or PNG"},
      {"data:image/png," + cbt::util::Base64Encode(png), "invalid image, base64 invalid cannot read the stream"},
      // decoding comes before the media type is looked at
      {"data:image/gif;base64,@@@@", "illegal base64 data"},
      {"data:image/png;base64,QUJDRA", "illegal base64 data"},  // padding missing
      // the declared type picks the decoder: a mislabelled or damaged picture fails to decode
      {data_url("image/jpeg", png),
       "invalid image, extension not support: a PNG picture, declared as image/jpeg; send the picture as JPEG or PNG"},
      {data_url("image/png", png.substr(0, png.size() / 2)), "*"},
  };
  for (const auto& c : cases) {
    std::string err = failure_of([&] { helper->StoreBase64Image(cbt::Context::background(), "student-answers", c.data); });
    // A lone "*" accepts any failure except the extension refusal, since the text for a damaged
    // picture comes from its decoding. Every other expectation is compared whole.
    if (c.error == "*") {
      EXPECT_NE(err, "no failure") << c.data.substr(0, 40);
      EXPECT_NE(err, "invalid image, extension not support");
    } else {
      EXPECT_EQ(err, c.error) << c.data.substr(0, 40);
    }
  }
  // Checked once after all cases, so a file left by any of them fails here. Folders are not
  // listed, so an empty target folder would not show.
  EXPECT_TRUE(list_files(storage.path()).empty());
}

TEST_F(StorageHelperTest, HugePicturesFailBeforeDecoding) {
  const std::string url = data_url("image/png", make_picture(false));
  const std::string bytes = cbt::reader::pictures::ReadDataURL(url).bytes;
  // The last argument is a limit in pixels and is inclusive: 7 x 5 = 35 is refused at 34 and
  // accepted at 35.
  EXPECT_EQ(failure_of([&] { cbt::reader::pictures::ImageToPNG(bytes, cbt::reader::pictures::ImageType::Png, 34); }), "image: picture too large");
  EXPECT_NO_THROW(cbt::reader::pictures::ImageToPNG(bytes, cbt::reader::pictures::ImageType::Png, 35));
}

// A 40 x 30 gray picture of noise-free gradients, encoded as `how` says.
std::string encoded(const char* how) {
  cbt::reader::pictures::InitImages();
  VipsImage *xyz = nullptr, *img = nullptr, *gray = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, 40, 30, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(xyz, &img, nullptr), 0);
  // Keeping one band makes the JPEG grayscale, with a single component; the baseline file then has
  // exactly one scan, as the table of cases expects.
  EXPECT_EQ(vips_extract_band(img, &gray, 0, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  const std::string_view h(how);
  // `how` must be one of these four names; with another, nothing is encoded and `buf` stays null.
  if (h == "png") EXPECT_EQ(vips_pngsave_buffer(gray, &buf, &len, nullptr), 0);
  if (h == "png-interlaced") EXPECT_EQ(vips_pngsave_buffer(gray, &buf, &len, "interlace", TRUE, nullptr), 0);
  // Restart markers after every block put real markers inside the entropy-coded data, which a scan
  // counter has to pass over without ending or recounting the scan.
  if (h == "jpeg") EXPECT_EQ(vips_jpegsave_buffer(gray, &buf, &len, "restart_interval", 1, nullptr), 0);
  if (h == "jpeg-progressive") EXPECT_EQ(vips_jpegsave_buffer(gray, &buf, &len, "interlace", TRUE, nullptr), 0);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  for (auto* i : {gray, img, xyz}) g_object_unref(i);
  return out;
}

// A plain search for the start-of-scan bytes FF DA. It suits a file straight from the encoder,
// where entropy-coded data never holds that pair, but it would also count scans inside an embedded
// thumbnail, so it is applied to the progressive file alone.
std::size_t scans_in(const std::string& jpeg) {
  std::size_t n = 0;
  for (auto at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2)) ++n;
  return n;
}

// The header says what a picture will cost before a decoder sees it: decoded whole or row by row,
// and a JPEG's scans counted segment by segment, so that what only looks like a marker (inside
// an application segment, or entropy-coded data) is not counted.
TEST(PictureHeaders, SayWhatADecoderWouldHold) {
  using cbt::reader::pictures::ReadPictureHeader;
  const std::string progressive = encoded("jpeg-progressive");
  const std::string baseline = encoded("jpeg");
  const std::size_t ownScans = scans_in(progressive);
  // With only one scan, the progressive rows could not be told from the baseline ones.
  ASSERT_GT(ownScans, 1u);
  // A baseline JPEG carrying a whole progressive one in an APP1 segment (as a camera's thumbnail).
  std::string thumb = baseline.substr(0, 2) + "\xFF\xE1";
  // The segment length is two bytes, high byte first, and counts itself, hence the + 2: a 600-byte
  // thumbnail is written as 602, bytes 02 5A. The segment sits directly after the two-byte start
  // marker.
  thumb += static_cast<char>((progressive.size() + 2) >> 8);
  thumb += static_cast<char>((progressive.size() + 2) & 0xFF);
  thumb += progressive + baseline.substr(2);
  std::string repeated = progressive.substr(0, progressive.rfind("\xFF\xD9"));
  const auto last = progressive.rfind("\xFF\xDA");
  // Copies the last scan, from its marker up to the end-of-image marker, which was cut off before
  // and is put back after the loop. The total is therefore the file's own scans plus 150.
  for (int i = 0; i < 150; ++i) repeated += progressive.substr(last, progressive.rfind("\xFF\xD9") - last);
  repeated += "\xFF\xD9";
  // Fill bytes before a marker are no segment of their own.
  std::string filled = baseline;
  // The scan marker becomes FF FF FF FF DA. JPEG allows any number of FF bytes before a marker, so
  // the count must stay at one.
  filled.insert(filled.rfind("\xFF\xDA"), "\xFF\xFF\xFF");

  // `whole` is expected for interlaced and progressive pictures, which a decoder must hold
  // completely, and `scans` stays 0 for PNG. Input whose header cannot be read reports `known`
  // false and the other two at false and 0.
  const struct {
    const char* what;
    std::string bytes;
    bool known, whole;
    std::size_t scans;
  } cases[] = {
      {"PNG", encoded("png"), true, false, 0},
      {"interlaced PNG", encoded("png-interlaced"), true, true, 0},
      {"baseline JPEG with restart markers", baseline, true, false, 1},
      {"progressive JPEG", progressive, true, true, ownScans},
      {"a thumbnail's scans inside APP1", thumb, true, false, 1},
      {"a scan repeated 150 times", repeated, true, true, ownScans + 150},
      {"fill bytes before the scan", filled, true, false, 1},
      {"neither", "GIF89a......", false, false, 0},
      {"a JPEG cut after its start", "\xFF\xD8\xFF", false, false, 0},
  };
  for (const auto& c : cases) {
    const auto h = ReadPictureHeader(c.bytes);
    EXPECT_EQ(h.known, c.known) << c.what;
    EXPECT_EQ(h.whole, c.whole) << c.what;
    EXPECT_EQ(h.scans, c.scans) << c.what;
  }
  // Any count above 100 is refused, so the 150 copies are enough whatever number the encoder
  // produced. The two calls below show that a thumbnail's scans do not count towards the limit and
  // that an ordinary progressive file stays under it.
  EXPECT_TRUE(failure_of([&] { cbt::reader::pictures::ImageToPNG(repeated, cbt::reader::pictures::ImageType::Jpeg); })
                  .starts_with("image: picture has too many scans (" + std::to_string(ownScans + 150) + ", at most 100)"));
  EXPECT_NO_THROW(cbt::reader::pictures::ImageToPNG(thumb, cbt::reader::pictures::ImageType::Jpeg));
  EXPECT_NO_THROW(cbt::reader::pictures::ImageToPNG(progressive, cbt::reader::pictures::ImageType::Jpeg));
}

TEST_F(StorageHelperTest, TargetsThatLeaveTheStorageFolderAreRefused) {
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (storage / "link-out").c_str()), 0);
  const std::string url = data_url("image/png", make_picture(false));
  // These leave by a parent step, an absolute path, a parent step after a folder, or a link; the
  // explicit length of 3 keeps the zero byte inside "a\0b".
  const std::string targets[] = {"../x", "/etc/passwd", "a/../../x", std::string("a\0b", 3), "link-out", "link-out/sub"};
  for (const auto& t : targets) {
    EXPECT_THROW(helper->StoreBase64Image(cbt::Context::background(), t, url), cbt::util::PathOutside) << t;
  }
  EXPECT_TRUE(list_files(outside.path()).empty());
  EXPECT_EQ(list_files(storage.path()), std::vector<std::string>{"link-out"});
  // The folder "a" of "a/../../x" must not have been made on the way to the refusal. It needs its
  // own check because list_files leaves out folders.
  EXPECT_FALSE(cbt::testing::exists_nofollow(storage / "a"));

  // a link whose target stays inside the storage folder is followed
  std::filesystem::create_directory(storage / "real");
  ASSERT_EQ(::symlink((storage / "real").c_str(), (storage / "inner").c_str()), 0);
  const std::string path = helper->StoreBase64Image(cbt::Context::background(), "inner", url);
  // The returned path keeps the link's name, so dropping the six characters of "inner/" leaves the
  // file name, which must exist in the link's target.
  EXPECT_TRUE(cbt::testing::exists_nofollow(storage / ("real/" + path.substr(6))));
}

TEST(ImageReferences, ExtractImgSrcTakesSrcAndDataSrcInOrder) {
  using cbt::reader::pictures::ExtractImgSrc;
  using V = std::vector<std::string>;
  // Names match in any letter case, attributes come in the order written, entities are decoded,
  // repeats are kept, and an image without a source adds nothing.
  EXPECT_EQ(ExtractImgSrc("<p>a</p><IMG DATA-SRC='b.png' Src=\"a.png\"><div><img src=\"c&amp;d.png\"></div>"
                          "<img alt=x><img src=a.png>"),
            (V{"b.png", "a.png", "c&d.png", "a.png"}));
  EXPECT_EQ(ExtractImgSrc("<table><tr><td><img src=1></td></tr></table><img src=2>"), (V{"1", "2"}));
  // Script content is text to an HTML parser, so the tag quoted in it is no image.
  EXPECT_TRUE(ExtractImgSrc("<p>no images</p><script>'<img src=x>'</script>").empty());
  // A section at an integration point inside a table makes gumbo abort; the scan reads it as the
  // comment it is outside svg and math, and goes on.
  EXPECT_EQ(ExtractImgSrc("<table><svg><desc><![CDATA[x]]>y<img src=a.png></desc></svg></table>"), (V{"a.png"}));
  EXPECT_TRUE(ExtractImgSrc("").empty());
  std::string deep;
  // The spans are never closed, so the image sits 20000 levels deep; a walk that recursed once per
  // level could run out of stack.
  for (int i = 0; i < 20000; ++i) deep += "<span>";
  EXPECT_EQ(ExtractImgSrc(deep + "<img src=deep>"), V{"deep"});
}

TEST(ImageReferences, SourcesMapInsideTheBaseFolderOrFail) {
  using cbt::reader::pictures::GetFilesystemPathFromSrc;
  // Scheme and host are dropped and the rest is joined to the base and normalised as text. Query
  // strings and percent escapes stay part of the name, so %2e%2e is no parent step.
  // "a/../../storage2/x" becomes /srv/storage2/x, which begins with the base's text without lying
  // inside it. The base works with or without a final slash.
  const std::string base = "/srv/storage";
  struct Case {
    const char* src;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"qorv-setting/a.png", "/srv/storage/qorv-setting/a.png"},
      {"/m/./b//c.png", "/srv/storage/m/b/c.png"},
      {"https://cbt.example.sch.id/wormhole/m/a.png?x=1", "/srv/storage/wormhole/m/a.png?x=1"},
      {"https://cbt.example.sch.id", "/srv/storage"},
      {"a/%2e%2e/%2e%2e/x", "/srv/storage/a/%2e%2e/%2e%2e/x"},
      {"m/../a.png", "/srv/storage/a.png"},
      {"../etc/passwd", nullptr},
      {"a/../../storage2/x", nullptr},
      {"http://h/../../etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    if (c.path) {
      EXPECT_EQ(GetFilesystemPathFromSrc(c.src, base + "/"), c.path) << c.src;
    } else {
      std::string err = failure_of([&] { GetFilesystemPathFromSrc(c.src, base); });
      EXPECT_TRUE(err.starts_with("path traversal attempt detected: /")) << c.src << " -> " << err;
    }
  }
  EXPECT_EQ(failure_of([&] { GetFilesystemPathFromSrc("../x", base); }),
            "path traversal attempt detected: /srv/x");
}

TEST(ImageReferences, CheckImageExistsOfQuestionText) {
  TempDir storage;
  cbt::testing::write_file(storage / "directory-media-01/a.png", "x");
  const std::string html =
      "<p><img src=\"{{.BaseURL}}/wormhole/directory-media-01/a.png\">"
      "<img src=\"{{.BaseURL}}/wormhole/directory-media-01/missing.png\"></p>";
  std::vector<bool> found;
  for (auto src : cbt::reader::pictures::ExtractImgSrc(html)) {
    const std::string prefix = "{{.BaseURL}}/wormhole/";
    // What remains, such as directory-media-01/a.png, is relative to the storage folder.
    if (auto at = src.find(prefix); at != std::string::npos) src.erase(at, prefix.size());
    std::string err;
    found.push_back(cbt::reader::pictures::CheckImageExists(src, storage.path(), &err));
    // A missing file is an ordinary false and leaves the error text empty.
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(found, (std::vector<bool>{true, false}));

  std::string err;
  EXPECT_TRUE(cbt::reader::pictures::CheckImageExists("http://host", storage.path(), &err));  // the folder itself
  EXPECT_FALSE(cbt::reader::pictures::CheckImageExists("../../etc/passwd", storage.path(), &err));
  EXPECT_TRUE(err.starts_with("path traversal attempt detected: ")) << err;
  // Without this the text of the refusal above would satisfy the last check.
  err.clear();
  EXPECT_FALSE(cbt::reader::pictures::CheckImageExists("directory-media-01/a.png/x", storage.path(), &err));
  EXPECT_NE(err, "");  // not a folder: a failure, not a missing file
}

}  // namespace
