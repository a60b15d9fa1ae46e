// A picture stored as sent loses its metadata and keeps its pixels: the plan of its bare copy
// (made in a worker) and the server's check of what it stores, over camera-like pictures full of
// metadata (made by PIL); and the pictures' one writer, whose PNGs decode to the very pixels given.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <random>

#include "app/metadata_pictures.hpp"
#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/image_vips.hpp"

namespace {

using namespace cbt;
using namespace cbt::metatest;

class BareCopy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pictures_dir().empty()) << "the pictures could not be made (python3-pil)"; }
};

TEST_F(BareCopy, EveryFormatLosesItsMetadataAndKeepsItsPixelsProfileAndTurn) {
  for (const std::string name : {"camera.jpg", "camera.png", "camera.tif", "camera.webp"}) {
    SCOPED_TRACE(name);
    const std::string sent = picture(name);
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(secrets_in(sent).empty());
    const auto format = reader::pictures::SniffPictureFormat(sent.substr(0, 32));
    ASSERT_NE(format, reader::pictures::PictureFormat::None);
    // the sent file is no bare picture: the server's check finds its metadata
    EXPECT_THROW(reader::pictures::CheckBarePicture(sent, format), domain::DomainError);

    const reader::pictures::BarePlan plan = reader::pictures::PlanBareCopy(sent);
    EXPECT_EQ(plan.format, format);
    EXPECT_EQ(plan.orientation, 6);
    const std::string copy = reader::pictures::BuildBareCopy(plan, sent);
    EXPECT_NO_THROW(reader::pictures::CheckBarePicture(copy, format));
    EXPECT_LT(copy.size(), sent.size());
    expect_bare_copy_of(copy, sent, name);
    if (format == reader::pictures::PictureFormat::Jpeg) {
      for (const auto& m : jpeg_markers(copy))
        EXPECT_TRUE(m == "E0" || m == "E1" || m == "E2" || m == "DB" || m == "C4" || m == "C0" || m == "DA") << m;
      EXPECT_EQ(copy.substr(copy.size() - 2), "\xFF\xD9") << "nothing after the picture's end";
    }
  }
}

TEST_F(BareCopy, APictureWithoutATurnGetsNoExifAndOneWithoutMetadataStaysAsItIs) {
  reader::pictures::InitImages();
  const std::string shown = picture("camera.png.shown.png");  // outlives the image
  VipsImage* img = vips_image_new_from_buffer(shown.data(), shown.size(), "", nullptr);
  ASSERT_NE(img, nullptr);
  void* buf = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(vips_jpegsave_buffer(img, &buf, &len, "strip", TRUE, nullptr), 0) << vips_error_buffer();
  const std::string jpeg(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  const auto plan = reader::pictures::PlanBareCopy(jpeg);
  EXPECT_EQ(plan.orientation, 1);
  EXPECT_TRUE(reader::pictures::BuildBareCopy(plan, jpeg) == jpeg);
}

TEST_F(BareCopy, PicturesCutShortKeepWhatTheyHoldAndBrokenOnesAreRefused) {
  const std::string sent = picture("camera.jpg");
  // cut inside its scan: what it holds stays, without the metadata
  const std::string cut = sent.substr(0, jpeg_first_scan(sent) + 500);
  const std::string copy = reader::pictures::BuildBareCopy(reader::pictures::PlanBareCopy(cut), cut);
  EXPECT_NO_THROW(reader::pictures::CheckBarePicture(copy, reader::pictures::PictureFormat::Jpeg));
  EXPECT_EQ(secrets_in(copy), std::set<std::string>{});
  // a JPEG whose parts cannot be told apart, a PNG of an unknown needed part, a BigTIFF
  const std::string garbage = std::string("\xFF\xD8\xFF\xE1\x00\x10", 6) + "Exif" + std::string(100, 'x');
  EXPECT_THROW(reader::pictures::PlanBareCopy(garbage), domain::DomainError);
  const std::string png = picture("camera.png");
  std::string odd = png;
  odd.replace(png.find("tEXt"), 4, "XyZw");
  EXPECT_THROW(reader::pictures::PlanBareCopy(odd), domain::DomainError);
  EXPECT_THROW(reader::pictures::PlanBareCopy(std::string("II\x2B\0\x08\0\0\0", 8) + std::string(64, '\0')), domain::DomainError);
}

TEST_F(BareCopy, TheServersCheckRefusesWhatAWorkersPlanCouldSlipIn) {
  const std::string sent = picture("camera.jpg");
  auto plan = reader::pictures::PlanBareCopy(sent);
  // a range outside the sent file, and bytes of its own beyond a header's size
  auto outside = plan;
  outside.pieces.push_back({true, sent.size() - 4, 8, {}});
  EXPECT_THROW(reader::pictures::BuildBareCopy(outside, sent), domain::DomainError);
  // a comment, an XMP block, a second EXIF, data after the end: each is found
  const std::string copy = reader::pictures::BuildBareCopy(plan, sent);
  const auto sof = copy.find("\xFF\xDB");
  for (const std::string& slipped :
       {std::string("\xFF\xFE\x00\x08secret", 10), std::string("\xFF\xE1\x00\x0Ahttp:/x\0", 12),
        std::string("\xFF\xE1\x00\x22" "Exif\0\0", 10) + reader::pictures::MinimalExif(6)}) {
    std::string bad = copy;
    bad.insert(sof, slipped);
    EXPECT_THROW(reader::pictures::CheckBarePicture(bad, reader::pictures::PictureFormat::Jpeg), domain::DomainError) << slipped.substr(0, 4);
  }
  EXPECT_THROW(reader::pictures::CheckBarePicture(copy + "TRAILER", reader::pictures::PictureFormat::Jpeg), domain::DomainError);
  // a PNG text chunk, a TIFF maker tag, a WebP naming XMP
  const std::string png = picture("camera.png");
  EXPECT_THROW(reader::pictures::CheckBarePicture(png, reader::pictures::PictureFormat::Png), domain::DomainError);
  const std::string tif = picture("camera.tif");
  EXPECT_THROW(reader::pictures::CheckBarePicture(tif, reader::pictures::PictureFormat::Tiff), domain::DomainError);
  const std::string webp = picture("camera.webp");
  EXPECT_THROW(reader::pictures::CheckBarePicture(webp, reader::pictures::PictureFormat::Webp), domain::DomainError);
}

// The pictures' writer: a PNG of every sample kind it takes decodes to the very pixels given,
// however many threads compress it, and holds no chunk but its header, data and end.
TEST_F(BareCopy, ThePngWriterIsLosslessOnAnyNumberOfThreads) {
  reader::pictures::InitImages();
  std::mt19937 rng(7);
  struct Case {
    int w, h, bands;
    VipsBandFormat format;
  } cases[] = {{1, 1, 3, VIPS_FORMAT_UCHAR}, {333, 517, 3, VIPS_FORMAT_UCHAR}, {640, 2000, 4, VIPS_FORMAT_UCHAR},
               {97, 61, 1, VIPS_FORMAT_UCHAR}, {150, 99, 2, VIPS_FORMAT_UCHAR}, {211, 303, 3, VIPS_FORMAT_USHORT},
               {64, 64, 4, VIPS_FORMAT_USHORT}};
  for (const auto& c : cases)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.bands) + " t" +
                   std::to_string(threads));
      const std::size_t size = std::size_t(c.w) * c.h * c.bands * (c.format == VIPS_FORMAT_USHORT ? 2 : 1);
      std::string raw(size, '\0');
      // smooth stretches and noise, so that every filter value and match length occurs
      for (std::size_t i = 0; i < size; ++i) raw[i] = static_cast<char>((i / 97) % 3 ? (i / 13) & 0xFF : rng() & 0xFF);
      VipsImage* img = vips_image_new_from_memory_copy(raw.data(), raw.size(), c.w, c.h, c.bands, c.format);
      ASSERT_NE(img, nullptr);
      const std::string png = reader::pictures::SavePicture(img, {reader::pictures::Encoding::Png, 0, threads, -1});
      g_object_unref(img);
      EXPECT_NO_THROW(reader::pictures::CheckBarePicture(png, reader::pictures::PictureFormat::Png));
      VipsImage* back = nullptr;
      ASSERT_EQ(vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &back, "fail_on", VIPS_FAIL_ON_WARNING,
                                    nullptr),
                0)
          << vips_error_buffer();
      EXPECT_EQ(vips_image_get_format(back), c.format);
      EXPECT_EQ(vips_image_get_bands(back), c.bands);
      std::size_t len = 0;
      void* mem = vips_image_write_to_memory(back, &len);
      EXPECT_TRUE(std::string(static_cast<char*>(mem), len) == raw) << "pixels differ";
      g_free(mem);
      g_object_unref(back);
    }
}

// Every picture written by the writer holds no metadata of the image it was made from.
TEST_F(BareCopy, TheWriterLeavesTheSourcesMetadataOut) {
  reader::pictures::InitImages();
  const std::string sent = picture("camera.jpg");
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_jpegload_buffer(const_cast<char*>(sent.data()), sent.size(), &img, nullptr), 0);
  ASSERT_TRUE(vips_image_get_typeof(img, VIPS_META_EXIF_NAME));
  for (auto e : {reader::pictures::Encoding::Png, reader::pictures::Encoding::Jpeg}) {
    const std::string out = reader::pictures::SavePicture(img, {e, 90, 2, -1});
    const auto format = e == reader::pictures::Encoding::Png ? reader::pictures::PictureFormat::Png : reader::pictures::PictureFormat::Jpeg;
    EXPECT_NO_THROW(reader::pictures::CheckBarePicture(out, format));
    EXPECT_EQ(secrets_in(out), std::set<std::string>{});
    EXPECT_EQ(pixels_of(out).orientation, 1);
    EXPECT_FALSE(pixels_of(out).profile);
  }
  g_object_unref(img);
}

}  // namespace

namespace {

// A CMYK JPEG without a profile is shown as a browser shows it (the formula PIL computed).
TEST_F(BareCopy, ACmykJpegWithoutAProfileIsReadAsABrowserReadsIt) {
  const std::string png = reader::pictures::ImageToPNG(picture("cmyk-bare.jpg"), reader::pictures::ImageType::Jpeg);
  const auto d = difference(pixels_of(png), pixels_of(picture("cmyk-bare.browser.png")));
  EXPECT_EQ(d.most, 0) << "mean " << d.mean;
}

}  // namespace

