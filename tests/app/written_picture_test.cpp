// The server's reading of a picture a worker wrote: what the server's own writers make passes
// (PNGs of every depth and band count, a scan's crop, a JPEG), and a header past its bounds, bytes
// past what its size can take, parts out of their order or after the end, a JPEG of another frame
// than asked are each refused by name.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <functional>
#include <string>
#include <vector>

#include "reader/pictures/bare_copy.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pictures/written_picture.hpp"

namespace {

using namespace cbt;
namespace pictures = cbt::reader::pictures;

// A picture of w x h and `bands` bands whose pixels differ, encoded by the server's own writer
// (ImageToPNG) from a libvips PNG or JPEG.
std::string vips_picture(int w, int h, int bands, bool jpeg, bool sixteen = false) {
  // libvips needs its start-up done before its first operation, and a test may call this helper
  // before anything else has touched pictures.
  pictures::InitImages();
  // vips_xyz gives a two-band image in which each pixel holds its own column and row, so the
  // content varies without any fixture file.
  VipsImage* xyz = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, w, h, nullptr), 0);
  // The two bands of xyz count as the first two, so the loop adds the column band from the third
  // on: four bands are xyz and band twice, while two bands skip the loop and join xyz alone.
  std::vector<VipsImage*> all{xyz};
  VipsImage* band = nullptr;
  EXPECT_EQ(vips_extract_band(xyz, &band, 0, nullptr), 0);
  for (int b = 2; b < bands; ++b) all.push_back(band);
  VipsImage *joined = nullptr, *cast = nullptr;
  if (bands == 1) {
    joined = band;
    // One band cannot start from xyz, which already has two. Here joined and band are the same
    // object, so it takes a second reference to match the two unrefs at the end.
    g_object_ref(joined);
  } else {
    EXPECT_EQ(vips_bandjoin(all.data(), &joined, static_cast<int>(all.size()), nullptr), 0);
  }
  // The coordinates are wider integers, and the cast clips instead of wrapping: in a 640-wide
  // 8-bit picture the column band stays at 255 from column 255 on.
  EXPECT_EQ(sixteen ? vips_cast_ushort(joined, &cast, nullptr) : vips_cast_uchar(joined, &cast, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(jpeg ? vips_jpegsave_buffer(cast, &buf, &len, "Q", 95, "strip", TRUE, nullptr)
                 : vips_pngsave_buffer(cast, &buf, &len, nullptr),
            0);
  // The buffer belongs to libvips' allocator, so its bytes are copied out before g_free releases
  // it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {cast, joined, band, xyz}) g_object_unref(i);
  return out;
}

// Turns a check into text that can be compared: "name: message" when it throws a DomainError,
// empty when it accepts. Any other exception passes through and fails the test.
std::string refusal_of(const std::function<void()>& check) {
  try {
    check();
  } catch (const domain::DomainError& e) {
    return std::string(e.name()) + ": " + e.what();
  }
  return "";
}

// Builds the signature and the header chunk alone, with whatever values are given, so a header can
// claim a size or depth that no pixels back.
std::string png_head(std::uint32_t w, std::uint32_t h, char depth = 8, char colour = 0, char interlace = 0) {
  std::string ihdr;
  // PNG integers are big-endian, so the highest byte goes first: 30000 is written 00 00 75 30.
  for (std::uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr += static_cast<char>((v >> (8 * i)) & 0xFF);
  ihdr += depth;
  ihdr += colour;
  // Compression and filter method, both zero. The explicit length is needed because a plain
  // literal would end at its first NUL.
  ihdr += std::string("\0\0", 2);
  ihdr += interlace;
  return std::string("\x89PNG\r\n\x1a\n", 8) + pictures::PngChunk("IHDR", ihdr);
}

const std::string kZlib("\x78\x01\x63\x00\x00\x00\x02\x00\x01", 9);  // a 1 x 1 grey pixel's rows

TEST(WrittenPicture, TheServersOwnPngsPassAndEveryLieIsRefusedByName) {
  // what the server's writer makes of grey, grey and alpha, RGB, RGBA, 16-bit, and a JPEG
  for (const auto& sent : {vips_picture(64, 48, 1, false), vips_picture(64, 48, 2, false), vips_picture(640, 480, 3, true),
                           vips_picture(64, 48, 4, false), vips_picture(64, 48, 3, false, true)}) {
    // A JPEG starts with byte FF and a PNG with 89, so the first byte is enough to tell the two
    // apart.
    const auto type = sent[0] == '\xFF' ? pictures::ImageType::Jpeg : pictures::ImageType::Png;
    const std::string png = pictures::ImageToPNG(sent, type);
    EXPECT_EQ(refusal_of([&] { pictures::CheckWrittenPng(png, {}); }), "");
  }
  const std::string end = pictures::PngChunk("IEND", {});
  // The smallest picture that is accepted. Most refused cases below are this one with a single
  // thing changed, so its pass shows that the change is what gets refused.
  const std::string pixel = png_head(1, 1) + pictures::PngChunk("IDAT", kZlib) + end;
  EXPECT_EQ(refusal_of([&] { pictures::CheckWrittenPng(pixel, {}); }), "");

  pictures::PictureBounds small;
  // The case using this bound claims 100 x 11, which is 1100 pixels and just over.
  small.max_pixels = 1000;
  const std::string tooLarge = "ErrPictureTooLarge: image: picture too large";
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;  // its start
    pictures::PictureBounds bounds = {};
  };
  // Some cases turn on small details: 0x7802 is not a multiple of 31, as a zlib header must be;
  // colour 2 (RGB) takes only depths 8 and 16; and substr(8) drops the second signature, leaving a
  // bare repeated header chunk.
  const std::vector<Case> cases = {
      {"30000 x 30000", png_head(30000, 30000) + pictures::PngChunk("IDAT", kZlib) + end, tooLarge},
      {"past the job's own bound", png_head(100, 11) + pictures::PngChunk("IDAT", kZlib) + end, tooLarge, small},
      {"1 x 1 of 2 MiB", png_head(1, 1) + pictures::PngChunk("IDAT", kZlib + std::string(2u << 20, 'x')) + end,
       "ErrPictureWrittenWrong"},
      {"1 x 1 of 100 KiB beside its data", png_head(1, 1) + pictures::PngChunk("IDAT", kZlib) +
                                               pictures::PngChunk("PLTE", std::string(100u << 10, 'x')) + end,
       "ErrPictureWrittenWrong"},
      {"image data split", png_head(1, 1) + pictures::PngChunk("IDAT", kZlib.substr(0, 4)) +
                               pictures::PngChunk("gAMA", "abcd") + pictures::PngChunk("IDAT", kZlib.substr(4)) + end,
       "ErrPictureWrittenWrong"},
      {"data after the end", pixel + "x", "ErrPictureWrittenWrong"},
      {"no end", png_head(1, 1) + pictures::PngChunk("IDAT", kZlib), "ErrPictureWrittenWrong"},
      {"no image data", png_head(1, 1) + end, "ErrPictureWrittenWrong"},
      {"no zlib stream", png_head(1, 1) + pictures::PngChunk("IDAT", "\x78\x02" + kZlib.substr(2)) + end,
       "ErrPictureWrittenWrong"},
      {"interlaced", png_head(1, 1, 8, 0, 1) + pictures::PngChunk("IDAT", kZlib) + end, "ErrPictureWrittenWrong"},
      {"a depth its colour does not take", png_head(1, 1, 4, 2) + pictures::PngChunk("IDAT", kZlib) + end,
       "ErrPictureWrittenWrong"},
      {"a part past the end", pixel.substr(0, pixel.size() - 13) + std::string("\0\0\1\0IDAT", 8), "ErrPictureWrittenWrong"},
      {"two headers", png_head(1, 1) + png_head(1, 1).substr(8) + pictures::PngChunk("IDAT", kZlib) + end,
       "ErrPictureWrittenWrong"},
      {"a JPEG", vips_picture(8, 8, 1, true), "ErrPictureWrittenWrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An accepted picture yields an empty string, which starts with none of these names, so a
    // wrongly passed case fails here too.
    EXPECT_TRUE(refusal_of([&] { pictures::CheckWrittenPng(c.bytes, c.bounds); }).starts_with(c.refusal))
        << refusal_of([&] { pictures::CheckWrittenPng(c.bytes, c.bounds); });
  }
  // the bound grows with the picture: what 4000 x 3000 RGBA can take, not what 1 x 1 can
  EXPECT_GT(pictures::PngBytesMost(4000, 3000, 32), 48'000'000u);
  // The raw pixels of 4000 x 3000 at 32 bits are 48,000,000 bytes, and each row adds a filter
  // byte, so the larger bound must exceed that; a single grey pixel must stay under 256 KiB.
  EXPECT_LT(pictures::PngBytesMost(1, 1, 8), 256u << 10);
}

TEST(WrittenPicture, AJpegIsTheFrameAskedForOrRefusedByName) {
  const std::string crop = vips_picture(400, 300, 1, true);
  // The last three arguments are the width, height and component count asked for; the call after
  // it leaves them out, so no particular frame is demanded.
  EXPECT_EQ(refusal_of([&] { pictures::CheckWrittenJpeg(crop, 100'000'000, 400, 300, 1); }), "");
  EXPECT_EQ(refusal_of([&] { pictures::CheckWrittenJpeg(vips_picture(640, 480, 3, true), 100'000'000); }), "");

  // The crop with its frame header's size changed.
  auto claiming = [](std::string jpeg, int w, int h) {
    // FF C0 opens a baseline frame header: two length bytes and one of precision follow, then
    // height before width, both big-endian. 401 is written 01 91. The string is taken by value, so
    // crop itself stays intact.
    const auto at = jpeg.find("\xFF\xC0");
    jpeg[at + 5] = static_cast<char>(h >> 8), jpeg[at + 6] = static_cast<char>(h & 0xFF);
    jpeg[at + 7] = static_cast<char>(w >> 8), jpeg[at + 8] = static_cast<char>(w & 0xFF);
    return jpeg;
  };
  pictures::InitImages();
  VipsImage* img = nullptr;
  void* buf = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(vips_black(&img, 64, 64, nullptr), 0);
  // Saving with interlace makes libvips write a progressive JPEG, whose frame header has another
  // marker than the baseline one.
  ASSERT_EQ(vips_jpegsave_buffer(img, &buf, &len, "interlace", TRUE, nullptr), 0);
  const std::string progressive(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  // The last two bytes of a JPEG are its end marker.
  const std::string noEnd = crop.substr(0, crop.size() - 2);
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"65000 x 65000", claiming(crop, 65000, 65000), "ErrPictureWrittenWrong"},
      {"401 x 300", claiming(crop, 401, 300), "ErrPictureWrittenWrong"},
      {"three components", vips_picture(400, 300, 3, true), "ErrPictureWrittenWrong"},
      {"progressive", progressive, "ErrPictureWrittenWrong"},
      {"data after the end", crop + "x", "ErrPictureWrittenWrong"},
      {"no end", noEnd, "ErrPictureWrittenWrong"},
      {"2 MiB after its frame", crop.substr(0, 2) + "\xFF\xFE\xFF\xFF" + std::string(65533, 'x') +
                                    [&] {
                                      std::string pad;
                                      // A comment segment's length field counts its own two bytes,
                                      // so FF FF means 65533 bytes of text. With the one before
                                      // the loop there are 41 segments of 65537 bytes, about 2.6
                                      // MiB, placed between the start marker and the rest of the
                                      // crop.
                                      for (int i = 0; i < 40; ++i) pad += "\xFF\xFE\xFF\xFF" + std::string(65533, 'x');
                                      return pad;
                                    }() + crop.substr(2),
       "ErrPictureWrittenWrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With a frame asked for, even 65000 x 65000 is refused as the wrong frame. The same bytes
    // checked without one, at the end, meet the pixel bound instead: 4,225,000,000 against
    // 100,000,000.
    const std::string r = refusal_of([&] { pictures::CheckWrittenJpeg(c.bytes, 100'000'000, 400, 300, 1); });
    EXPECT_TRUE(r.starts_with(c.refusal)) << r;
  }
  // without a size asked, the pixel bound
  EXPECT_TRUE(refusal_of([&] { pictures::CheckWrittenJpeg(claiming(crop, 65000, 65000), 100'000'000); })
                  .starts_with("ErrPictureTooLarge"));
}

}  // namespace
