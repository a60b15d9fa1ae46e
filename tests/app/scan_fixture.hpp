#pragma once
// Scanned answer sheets made in tests: JPEG pictures of a chosen size with a coloured top-left
// corner, where the paper code would be.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>
#include <vector>

#include "reader/pictures/image.hpp"

namespace cbt::scantest {

struct Rgb {
  unsigned char r, g, b;
};

// A JPEG of w x h whose top-left tl_w x tl_h pixels are `tl` and the rest `rest`.
inline std::string scan_jpeg(int w, int h, Rgb tl, int tl_w, int tl_h, Rgb rest, int quality = 90) {
  reader::pictures::InitImages();
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = x < tl_w && y < tl_h ? tl : rest;
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_jpegsave_buffer(img, &buf, &len, "Q", quality, nullptr), 0);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return out;
}

// A plain one-colour sheet.
inline std::string plain_jpeg(int w, int h, unsigned char gray) {
  return scan_jpeg(w, h, {gray, gray, gray}, 0, 0, {gray, gray, gray});
}

}  // namespace cbt::scantest
