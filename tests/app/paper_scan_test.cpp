// Scanned answer papers: which entries of a zip count, the stored scans, the crops and their gray
// values, and the archives and pictures refused before they can exhaust the server.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "app/scan_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "db/db_env.hpp"
#include "domain/errors.hpp"
#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/paper_scan.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using cbt::testing::RawEntry;
using cbt::testing::TempDir;
using reader::pictures::PaperScanLimits;
using reader::pictures::StorePaperScans;
using scantest::plain_jpeg;
using scantest::scan_jpeg;

std::string png_picture() {
  reader::pictures::InitImages();
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_black(&img, 500, 500, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(img, &buf, &len, nullptr), 0);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// The gray level of pixel (x, y) of a JPEG file, by the luma weights rounded.
int luma_at(const std::string& file, int x, int y) {
  VipsImage* img = nullptr;
  EXPECT_EQ(vips_jpegload(file.c_str(), &img, nullptr), 0);
  double* v = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(img, &v, &n, x, y, nullptr), 0);
  const int out = static_cast<int>(std::floor(0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2] + 0.5));
  g_free(v);
  g_object_unref(img);
  return out;
}

std::size_t files_in(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PaperScan, CropOfAScanInExactGray) {
  TempDir storage, work;
  const std::string jpeg = scan_jpeg(2600, 3600, {255, 0, 0}, 1400, 1200, {0, 0, 255});
  cbt::testing::make_zip(work / "scans.zip", {{"lembar/siswa-1.jpg", jpeg}});
  auto scans = StorePaperScans(Context::background(), work / "scans.zip", storage.path());
  ASSERT_EQ(scans.size(), 1u);
  const auto& s = scans[0];
  EXPECT_EQ(s.scan_path.rfind("paper-answers/", 0), 0u);
  EXPECT_EQ(s.scan_path.size(), std::string("paper-answers/").size() + 36 + 4);
  EXPECT_EQ(s.crop_path.rfind("crop-answers/", 0), 0u);
  // The scan is kept as it came but for its metadata (its pixels' bytes untouched), readable by the
  // web server, whatever mode the zip recorded.
  const std::string stored = read_file(storage / s.scan_path);
  EXPECT_TRUE(stored == reader::pictures::BuildBareCopy(reader::pictures::PlanBareCopy(jpeg), jpeg));
  EXPECT_EQ(stored.find("Exif"), std::string::npos);
  EXPECT_TRUE(stored.substr(stored.find("\xFF\xDA")) == jpeg.substr(jpeg.find("\xFF\xDA")));
  struct stat st {};
  ASSERT_EQ(::stat((storage / s.scan_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((storage / "paper-answers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto sized = reader::pictures::CropScan(storage / s.scan_path, 100'000'000);
  EXPECT_EQ(sized.width, 1300);
  EXPECT_EQ(sized.height, 1800);

  VipsImage* crop = nullptr;
  ASSERT_EQ(vips_jpegload((storage / s.crop_path).c_str(), &crop, nullptr), 0);
  EXPECT_EQ(vips_image_get_width(crop), 400);
  EXPECT_EQ(vips_image_get_height(crop), 300);
  EXPECT_EQ(vips_image_get_bands(crop), 1);
  // Red as stored gives 0.299 R + 0.587 G + 0.114 B rounded (76 for pure red), not the
  // perceptual gray of a colour-space conversion (about 127).
  const int want = luma_at(storage / s.scan_path, 100, 100);
  EXPECT_NEAR(want, 76, 1);
  double mn = 0, mx = 0;
  ASSERT_EQ(vips_min(crop, &mn, nullptr), 0);
  ASSERT_EQ(vips_max(crop, &mx, nullptr), 0);
  EXPECT_EQ(mn, want);
  EXPECT_EQ(mx, want);
  g_object_unref(crop);
}

TEST(PaperScan, EntriesThatDoNotCount) {
  TempDir storage, work;
  const std::string jpeg = plain_jpeg(1300, 1000, 10);
  cbt::testing::make_zip(work / "odd.zip", {{"catatan.txt", "bukan gambar"},
                                            {"folder/", ""},
                                            {"__MACOSX/._a.jpg", jpeg},
                                            {"__MACOSX/b.jpeg", jpeg},
                                            {"tanpa-titik", jpeg},
                                            {"link.jpg", "target.jpg", ZIP_OPSYS_UNIX, 0120777u << 16}});
  auto scans = StorePaperScans(Context::background(), work / "odd.zip", storage.path());
  EXPECT_TRUE(scans.empty());
  EXPECT_EQ(files_in(storage / "paper-answers"), 0u);
  EXPECT_EQ(files_in(storage / "crop-answers"), 0u);
}

TEST(PaperScan, TooSmallStripIsKeptWithoutCrop) {
  TempDir storage, work;
  cbt::testing::make_zip(work / "strip.zip",
                         {{"strip.jpeg", plain_jpeg(4000, 800, 200)}});
  dbtest::LogCapture log;
  auto scans = StorePaperScans(Context::background(), work / "strip.zip", storage.path());
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_TRUE(scans[0].crop_path.empty());
  EXPECT_EQ(scans[0].scan_path.substr(scans[0].scan_path.size() - 5), ".jpeg");
  EXPECT_TRUE(std::filesystem::exists(storage / scans[0].scan_path));
  EXPECT_EQ(files_in(storage / "crop-answers"), 0u);
  EXPECT_NE(log.text().find("Image too small after resize, got 1300x260"), std::string::npos) << log.text();
}

// A page that is not what its name says refuses the stack by its name, and the scans and crops
// stored before it go again.
TEST(PaperScan, PngUnderJpegNameRefusesTheStackAndLeavesNothing) {
  TempDir storage, work;
  cbt::testing::make_zip(work / "mixed.zip",
                         {{"1.jpg", plain_jpeg(1300, 1000, 50)}, {"2.jpg", png_picture()}});
  try {
    StorePaperScans(Context::background(), work / "mixed.zip", storage.path());
    ADD_FAILURE() << "a PNG under a .jpg name was read";
  } catch (const cbt::domain::Failure& e) {
    EXPECT_NE(std::string(e.what()).find("page 2.jpg could not be read"), std::string::npos) << e.what();
  }
  EXPECT_EQ(files_in(storage / "paper-answers"), 0u);
  EXPECT_EQ(files_in(storage / "crop-answers"), 0u);
  EXPECT_THROW(StorePaperScans(Context::background(), work / "missing.zip", storage.path()), cbt::domain::Failure);
}

TEST(PaperScan, ArchivesBeyondTheLimitsAreRefused) {
  TempDir storage, work;
  // A zip bomb: a small entry that inflates far beyond one scan's size.
  cbt::testing::make_zip(work / "bomb.zip", {{"bomb.jpg", std::string(40u << 20, '\0')}});
  EXPECT_LT(std::filesystem::file_size(work / "bomb.zip"), 1u << 20);
  PaperScanLimits small;
  small.max_scan_bytes = 4u << 20;
  EXPECT_THROW(StorePaperScans(Context::background(), work / "bomb.zip", storage.path(), small), cbt::domain::Failure);

  const std::string jpeg = plain_jpeg(1300, 1000, 0);
  PaperScanLimits total;
  total.max_total_bytes = jpeg.size() * 2 + 10;
  cbt::testing::make_zip(work / "three.zip", {{"a.jpg", jpeg}, {"b.jpg", jpeg}, {"c.jpg", jpeg}});
  EXPECT_THROW(StorePaperScans(Context::background(), work / "three.zip", storage.path(), total), cbt::domain::Failure);
  PaperScanLimits few;
  few.max_entries = 2;
  EXPECT_THROW(StorePaperScans(Context::background(), work / "three.zip", storage.path(), few), cbt::domain::Failure);

  // A header that claims 60000 x 60000 pixels is refused before a pixel is decoded.
  std::string huge = jpeg;
  const auto sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t at : {sof + 5, sof + 7}) huge[at] = static_cast<char>(0xEA), huge[at + 1] = static_cast<char>(0x60);
  cbt::testing::make_zip(work / "huge.zip", {{"huge.jpg", huge}});
  try {
    StorePaperScans(Context::background(), work / "huge.zip", storage.path());
    ADD_FAILURE() << "a 60000 x 60000 scan was accepted";
  } catch (const cbt::domain::DomainError& e) {
    EXPECT_TRUE(e.is(reader::pictures::ErrPictureTooLarge)) << e.what();
    EXPECT_NE(std::string(e.what()).find("page huge.jpg: image: picture too large"), std::string::npos) << e.what();
  }
}

// A scan whose header shows it would cost too much is refused by name before its pixels are
// decoded: a progressive one with its last scan repeated, one decoded whole past the bound.
TEST(PaperScan, ScansBuiltToCostAreRefusedByName) {
  reader::pictures::InitImages();
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_xyz(&img, 64, 48, nullptr), 0);
  VipsImage* u8 = nullptr;
  ASSERT_EQ(vips_cast_uchar(img, &u8, nullptr), 0);
  VipsImage *band = nullptr, *rgb = nullptr;
  ASSERT_EQ(vips_extract_band(u8, &band, 0, nullptr), 0);
  VipsImage* bands[] = {u8, band};
  ASSERT_EQ(vips_bandjoin(bands, &rgb, 2, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(vips_jpegsave_buffer(rgb, &buf, &len, "interlace", TRUE, nullptr), 0);
  const std::string progressive(static_cast<const char*>(buf), len);
  g_free(buf);
  for (auto* i : {rgb, band, u8, img}) g_object_unref(i);

  const auto last = progressive.rfind("\xFF\xDA"), end = progressive.rfind("\xFF\xD9");
  ASSERT_TRUE(last != std::string::npos && end != std::string::npos);
  std::string repeated = progressive.substr(0, end);
  for (int i = 0; i < 500; ++i) repeated += progressive.substr(last, end - last);
  repeated += progressive.substr(end);
  std::string whole = progressive;
  const auto sof = whole.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  // 8000 x 8000 in colour: 192 MB decoded whole
  for (std::size_t at : {sof + 5, sof + 7}) whole[at] = static_cast<char>(0x1F), whole[at + 1] = static_cast<char>(0x40);

  const struct {
    const char* name;
    std::string jpeg;
    std::string refusal;
  } cases[] = {
      {"repeated.jpg", repeated, "image: picture has too many scans (5"},
      {"whole.jpg", whole, "image: picture too large to decode whole (8000 x 8000"},
  };
  for (const auto& c : cases) {
    TempDir storage, work;
    cbt::testing::make_zip(work / "scans.zip", {{c.name, c.jpeg}});
    try {
      StorePaperScans(Context::background(), work / "scans.zip", storage.path());
      ADD_FAILURE() << c.name << " was read";
    } catch (const cbt::domain::DomainError& e) {
      // the refusal by its name, told with the page it met
      EXPECT_NE(std::string(e.what()).find("page " + std::string(c.name) + ": " + c.refusal), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(files_in(storage / "crop-answers"), 0u) << c.name;
  }
}

}  // namespace
