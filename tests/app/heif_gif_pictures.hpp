#pragma once
// A HEIC, an AVIF and an animated GIF as a phone or an editor writes them: made once per test
// binary by libvips (heifsave with HEVC and with AV1, gifsave of three frames), then given GPS,
// a serial number, an owner's name, XMP and a comment by exiftool. What a test reads of a stored
// copy: exiftool's reading of its metadata (an independent reader), and every frame's pixels.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "app/metadata_pictures.hpp"
#include "reader/pictures/image.hpp"

namespace cbt::heiftest {

using metatest::read_all;

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A picture of 64 x 48 with a gradient and a square (frame `k` moves it), with Adobe RGB's profile.
inline VipsImage* drawn(int k) {
  VipsImage *xy = nullptr, *rgb = nullptr, *out = nullptr;
  vips_xyz(&xy, 64, 48, nullptr);
  VipsImage* band = nullptr;
  vips_extract_band(xy, &band, 0, nullptr);
  VipsImage* bands[3];
  double scale[3] = {4.0, 2.0, 3.0};
  for (int i = 0; i < 3; ++i) vips_linear1(band, &bands[i], scale[i], 10.0 * i + 40.0 * k, nullptr);
  vips_bandjoin(bands, &rgb, 3, nullptr);
  for (auto* b : bands) g_object_unref(b);
  VipsImage* u8 = nullptr;
  vips_cast_uchar(rgb, &u8, nullptr);
  double ink[3] = {250, 20, 20};
  vips_draw_rect(u8, ink, 3, 8 + 12 * k, 10, 12, 12, "fill", TRUE, nullptr);
  vips_copy(u8, &out, nullptr);
  g_object_unref(xy);
  g_object_unref(band);
  g_object_unref(rgb);
  g_object_unref(u8);
  const std::string icc = read_all("/usr/share/color/icc/ghostscript/a98.icc");
  void* data = g_memdup2(icc.data(), icc.size());
  // libvips calls its free function with the blob alone, whatever the type says.
  vips_image_set_blob(out, VIPS_META_ICC_NAME,
                      reinterpret_cast<VipsCallbackFn>(reinterpret_cast<void (*)()>(g_free)), data, icc.size());
  return out;
}

constexpr const char* kMetadata =
    " -GPSLatitude=39.05 -GPSLatitudeRef=N -GPSLongitude=125.75 -GPSLongitudeRef=E -Make=MAKE-SECRET"
    " -Model=MODEL-SECRET -SerialNumber=SERIAL-SECRET -OwnerName=OWNER-SECRET -XMP-dc:Creator=XMP-SECRET"
    " -XMP-exif:GPSLatitude=39.05 -XMP-aux:SerialNumber=SERIAL-SECRET ";

// The folder of camera.heic, camera.avif, alpha.heic, animation.gif (each with its metadata) and their
// pictures as sent before exiftool wrote in them; "" when they could not be made.
inline const std::string& pictures_dir() {
  static bool tried = false;
  static std::string made;
  if (tried) return made;
  tried = true;
  static cbt::testing::TempDir dir;  // removed when the test binary ends
  reader::pictures::InitImages();
  const std::string d = dir.path();
  bool ok = true;
  void* buf = nullptr;
  std::size_t len = 0;
  auto save = [&](const std::string& name, int written) {
    if (written) {
      ADD_FAILURE() << name << ": " << vips_error_buffer();
      vips_error_clear();
      ok = false;
      return;
    }
    ok = write_file(d + "/" + name, std::string(static_cast<char*>(buf), len)) && ok;
    g_free(buf);
  };
  VipsImage* one = drawn(0);
  save("camera.heic", vips_heifsave_buffer(one, &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                                           "Q", 90, nullptr));
  save("camera.avif", vips_heifsave_buffer(one, &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                           "Q", 90, nullptr));
  // with an alpha layer, an item of its own that stays
  VipsImage* alpha = nullptr;
  vips_bandjoin_const1(one, &alpha, 200.0, nullptr);
  save("alpha.heic", vips_heifsave_buffer(alpha, &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                                          "Q", 90, nullptr));
  g_object_unref(alpha);
  g_object_unref(one);
  VipsImage* frames[3] = {drawn(0), drawn(1), drawn(2)};
  VipsImage* strip = nullptr;
  vips_arrayjoin(frames, &strip, 3, "across", 1, nullptr);
  for (auto* f : frames) g_object_unref(f);
  VipsImage* anim = nullptr;
  vips_copy(strip, &anim, nullptr);
  vips_image_set_int(anim, VIPS_META_PAGE_HEIGHT, 48);
  int delays[3] = {100, 200, 300};
  vips_image_set_array_int(anim, "delay", delays, 3);
  vips_image_set_int(anim, "loop", 0);
  save("animation.gif", vips_gifsave_buffer(anim, &buf, &len, nullptr));
  g_object_unref(strip);
  g_object_unref(anim);
  if (!ok) return made;
  for (const std::string name : {"camera.heic", "camera.avif", "alpha.heic", "animation.gif"}) {
    const std::string extra = name.ends_with(".gif") ? " -Comment=COMMENT-SECRET" : "";
    const std::string cmd = "cp " + d + "/" + name + " " + d + "/plain-" + name + " && exiftool -q -q -overwrite_original" +
                            kMetadata + extra + " " + d + "/" + name + " >>" + d + "/exiftool.log 2>&1";
    if (std::system(cmd.c_str()) != 0) return made;
  }
  made = d;
  return made;
}

inline std::string picture(const std::string& name) { return read_all(pictures_dir() + "/" + name); }

// exiftool's reading of a file's tags (its group and name each), "" for none.
inline std::string tags_of(const std::string& bytes) {
  static int n = 0;
  const std::string path = pictures_dir() + "/read-" + std::to_string(++n);
  if (!write_file(path, bytes)) return "<not written>";
  return run("exiftool -a -G1 -s -u " + path + " 2>&1");
}

// What exiftool finds of where, with what and by whom a picture was made: its GPS and XMP groups,
// the tags naming the camera and its owner, comments; and the texts written, in the bytes.
inline std::set<std::string> told(const std::string& bytes) {
  static const std::set<std::string> kTold = {"SerialNumber", "OwnerName", "Make", "Model", "Comment", "Creator",
                                              "GPSLatitude", "GPSLongitude", "CameraOwnerName", "BodySerialNumber"};
  std::set<std::string> found;
  const std::string tags = tags_of(bytes);
  for (std::size_t at = 0; at < tags.size();) {
    const std::size_t nl = std::min(tags.find('\n', at), tags.size());
    const std::string line = tags.substr(at, nl - at);
    at = nl + 1;
    // "[Group]   TagName    : value"
    const auto close = line.find(']');
    if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
    const std::string group = line.substr(1, close - 1);
    const auto name_at = line.find_first_not_of(' ', close + 1);
    if (name_at == std::string::npos) continue;
    const std::string name = line.substr(name_at, line.find_first_of(" :", name_at) - name_at);
    if (group.starts_with("GPS") || group.starts_with("XMP") || kTold.count(name)) found.insert(group + ":" + name);
  }
  for (const auto& s : metatest::secrets_in(bytes)) found.insert(s);
  if (bytes.find("OWNER-SECRET") != std::string::npos) found.insert("OWNER-SECRET");
  return found;
}

// Every frame's 8-bit pixels (pages stacked), its profile's presence.
inline picturetest::Pixels frames_of(const std::string& bytes) {
  reader::pictures::InitImages();
  picturetest::Pixels out;
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "n=-1", nullptr);
  if (!img) {
    ADD_FAILURE() << "not a picture: " << vips_error_buffer();
    vips_error_clear();
    return out;
  }
  out.profile = vips_image_get_typeof(img, VIPS_META_ICC_NAME) != 0;
  out.w = vips_image_get_width(img), out.h = vips_image_get_height(img), out.bands = vips_image_get_bands(img);
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(img, &len);
  if (mem) out.px.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + len);
  else ADD_FAILURE() << "not decoded: " << vips_error_buffer();
  g_free(mem);
  g_object_unref(img);
  return out;
}

// A stored copy of `sent` tells nothing exiftool reads of where or with what it was made, and
// decodes to the very pixels (every frame), its profile kept where it had one.
inline void expect_bare_copy_of(const std::string& stored, const std::string& sent, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(told(stored), std::set<std::string>{}) << tags_of(stored);
  const auto a = frames_of(stored), b = frames_of(sent);
  EXPECT_EQ(a.profile, b.profile) << "the colour profile changed";
  ASSERT_EQ(a.w, b.w);
  ASSERT_EQ(a.h, b.h);
  EXPECT_TRUE(a.px == b.px) << "the pixels changed";
}

}  // namespace cbt::heiftest
