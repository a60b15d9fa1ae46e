#pragma once
// The camera-like pictures of tests/fixtures/pictures/make_metadata_pictures.py (made once per test
// binary with PIL, each full of metadata whose texts end in "-SECRET"), and what a test reads of a
// stored picture: the secrets it still holds, its JPEG segments, its scan data, its pixels and
// orientation as libvips reads them.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/storage_fixture.hpp"
#include "app/word_writers.hpp"
#include "reader/pictures/image.hpp"

namespace cbt::metatest {

inline const std::vector<std::string> kSecrets = {
    "MAKE-SECRET",   "MODEL-SECRET",    "SERIAL-SECRET",  "LENS-SECRET",    "SOFTWARE-SECRET",
    "MAKERNOTE-SECRET", "GPS-SECRET",   "THUMB-SECRET",   "XMP-SECRET",     "IPTC-SECRET",
    "COMMENT-SECRET", "TRAILER-SECRET", "PNG-TEXT-SECRET", "ARTIST-SECRET", "COPYRIGHT-SECRET"};

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder of the pictures, made on first use; "" when they could not be made.
inline const std::string& pictures_dir() {
  static cbt::testing::TempDir* dir = nullptr;
  static std::string made;
  if (!dir) {
    dir = new cbt::testing::TempDir();
    const std::string cmd = cbt::testing::writers::debian_python() + " " + CBT_SOURCE_DIR +
                            "/tests/fixtures/pictures/make_metadata_pictures.py " + dir->path() + " >" + dir->path() +
                            "/make.log 2>&1";
    if (std::system(cmd.c_str()) == 0) made = dir->path();
  }
  return made;
}

inline std::string picture(const std::string& name) { return read_all(pictures_dir() + "/" + name); }

// The secrets a stored file still holds.
inline std::set<std::string> secrets_in(const std::string& bytes) {
  std::set<std::string> found;
  for (const auto& s : kSecrets)
    if (bytes.find(s) != std::string::npos) found.insert(s);
  return found;
}

// Where a JPEG's first start of scan is, walking its segments (a thumbnail inside its EXIF holds
// scans of its own); npos when there is none.
inline std::size_t jpeg_first_scan(const std::string& b) {
  for (std::size_t i = 2; i + 4 <= b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::string::npos;
    if (static_cast<unsigned char>(b[i + 1]) == 0xDA) return i;
    i += 2 + ((static_cast<unsigned>(static_cast<unsigned char>(b[i + 2])) << 8) | static_cast<unsigned char>(b[i + 3]));
  }
  return std::string::npos;
}

// The markers of a JPEG's segments up to its first scan, in order ("E0", "E1", "DB", ...).
inline std::vector<std::string> jpeg_markers(const std::string& b) {
  std::vector<std::string> out;
  const std::size_t end = jpeg_first_scan(b);
  for (std::size_t i = 2; i + 4 <= b.size() && i <= end;) {
    const unsigned m = static_cast<unsigned char>(b[i + 1]);
    char name[4];
    std::snprintf(name, sizeof name, "%02X", m);
    out.push_back(name);
    if (m == 0xDA) break;
    i += 2 + ((static_cast<unsigned>(static_cast<unsigned char>(b[i + 2])) << 8) | static_cast<unsigned char>(b[i + 3]));
  }
  return out;
}

// The bytes of a JPEG from its first start of scan to the end of its picture (EOI): the pixels as
// coded, which a copy without metadata keeps byte for byte.
inline std::string jpeg_scans(const std::string& b) {
  const auto sos = jpeg_first_scan(b);
  if (sos == std::string::npos) return "<no scan>";
  const auto eoi = b.find("\xFF\xD9", sos);
  if (eoi == std::string::npos) return "<no end>";
  return b.substr(sos, eoi + 2 - sos);
}

struct Shown {
  int w = 0, h = 0, bands = 0, orientation = 0;
  bool profile = false;
  std::string pixels;  // 8-bit, interleaved, as stored (not turned)
};

// What libvips reads of a picture: its size, orientation, profile and pixels as they are stored.
inline Shown read_picture(const std::string& bytes) {
  util::InitImages();
  Shown out;
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    ADD_FAILURE() << "not a picture: " << vips_error_buffer();
    vips_error_clear();
    return out;
  }
  out.orientation = vips_image_get_orientation(img);
  out.profile = vips_image_get_typeof(img, VIPS_META_ICC_NAME) != 0;
  VipsImage* u8 = nullptr;
  EXPECT_EQ(vips_cast_uchar(img, &u8, nullptr), 0);
  out.w = vips_image_get_width(u8);
  out.h = vips_image_get_height(u8);
  out.bands = vips_image_get_bands(u8);
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(u8, &len);
  out.pixels.assign(static_cast<char*>(mem), len);
  g_free(mem);
  g_object_unref(u8);
  g_object_unref(img);
  return out;
}

// The mean and the largest difference of two pictures' first three bands (of one size).
inline std::pair<double, int> difference(const Shown& a, const Shown& b) {
  if (a.w != b.w || a.h != b.h || a.bands < 3 || b.bands < 3) return {1e9, 255};
  double sum = 0;
  int most = 0;
  const std::size_t n = std::size_t(a.w) * a.h;
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const int v = std::abs(int(static_cast<unsigned char>(a.pixels[i * a.bands + c])) -
                             int(static_cast<unsigned char>(b.pixels[i * b.bands + c])));
      sum += v;
      most = std::max(most, v);
    }
  return {sum / (3.0 * n), most};
}

// A stored copy of `sent` keeps what shows it and nothing else: no secret, its orientation (6, as
// every camera picture here is turned) and colour profile, the very pixels, and for a JPEG the
// coded pixels byte for byte.
inline void expect_bare_copy_of(const std::string& stored, const std::string& sent, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(secrets_in(stored), std::set<std::string>{}) << "metadata kept";
  const Shown a = read_picture(stored), b = read_picture(sent);
  EXPECT_EQ(a.orientation, 6) << "no longer shown as taken";
  EXPECT_TRUE(a.profile) << "the colour profile went";
  ASSERT_EQ(a.w, b.w);
  ASSERT_EQ(a.h, b.h);
  EXPECT_TRUE(a.pixels == b.pixels) << "the pixels changed";
  if (sent.substr(0, 2) == "\xFF\xD8") EXPECT_TRUE(jpeg_scans(stored) == jpeg_scans(sent)) << "encoded again";
}

}  // namespace cbt::metatest
