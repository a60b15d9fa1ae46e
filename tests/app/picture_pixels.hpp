#pragma once
// A picture as libvips reads it, for the picture tests to compare with what a browser shows: its
// size, orientation, profile and 8-bit pixels as stored (not turned), and how far two differ.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "reader/pictures/image.hpp"

namespace cbt::picturetest {

struct Pixels {
  int w = 0, h = 0, bands = 0;
  int orientation = 0;
  bool profile = false;
  std::vector<unsigned char> px;  // 8-bit, interleaved
};

inline Pixels pixels_of(const std::string& bytes) {
  reader::pictures::InitImages();
  Pixels out;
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
  out.w = vips_image_get_width(u8), out.h = vips_image_get_height(u8), out.bands = vips_image_get_bands(u8);
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(u8, &len);
  out.px.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + len);
  g_free(mem);
  g_object_unref(u8);
  g_object_unref(img);
  return out;
}

struct Difference {
  double mean = 1e9;
  int most = 255;
};

// Per sample, over the first three bands of both (pictures of one size).
inline Difference difference(const Pixels& a, const Pixels& b) {
  Difference d;
  if (a.w != b.w || a.h != b.h || a.bands < 3 || b.bands < 3) return d;
  double sum = 0;
  d.most = 0;
  for (std::size_t i = 0, n = std::size_t(a.w) * a.h; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const int v = std::abs(int(a.px[i * a.bands + c]) - int(b.px[i * b.bands + c]));
      sum += v;
      d.most = std::max(d.most, v);
    }
  d.mean = sum / (3.0 * a.w * a.h);
  return d;
}

}  // namespace cbt::picturetest
