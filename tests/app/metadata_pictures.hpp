#pragma once
// The camera-like pictures of tests/fixtures/pictures/make_metadata_pictures.py (made once per test
// binary with PIL, each full of metadata whose texts end in "-SECRET"), and what a test reads of a
// stored picture: the secrets it still holds, its JPEG segments and scan data, and whether it is
// the bare copy of what was sent (its pixels, orientation and profile read by picture_pixels.hpp).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/picture_pixels.hpp"
#include "app/storage_fixture.hpp"
#include "app/word_writers.hpp"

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

using picturetest::Difference;
using picturetest::difference;
using picturetest::Pixels;
using picturetest::pixels_of;

// A stored copy of `sent` keeps what shows it and nothing else: no secret, its orientation (6, as
// every camera picture here is turned) and colour profile, the very pixels, and for a JPEG the
// coded pixels byte for byte.
inline void expect_bare_copy_of(const std::string& stored, const std::string& sent, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(secrets_in(stored), std::set<std::string>{}) << "metadata kept";
  const Pixels a = pixels_of(stored), b = pixels_of(sent);
  EXPECT_EQ(a.orientation, 6) << "no longer shown as taken";
  EXPECT_TRUE(a.profile) << "the colour profile went";
  ASSERT_EQ(a.w, b.w);
  ASSERT_EQ(a.h, b.h);
  EXPECT_TRUE(a.px == b.px) << "the pixels changed";
  if (sent.substr(0, 2) == "\xFF\xD8") {
    EXPECT_TRUE(jpeg_scans(stored) == jpeg_scans(sent)) << "encoded again";
  }
}

}  // namespace cbt::metatest
