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
#include "util/image.hpp"
#include "util/storage_path.hpp"

namespace {

using cbt::testing::TempDir;
using cbt::testing::list_files;
using cbt::testing::read_file;

constexpr const char* kBase = "https://cbt.example.sch.id";

// A small picture whose pixels differ from each other, encoded as PNG or JPEG.
std::string make_picture(bool jpeg) {
  cbt::util::InitImages();
  VipsImage *xyz = nullptr, *img = nullptr;
  EXPECT_EQ(vips_xyz(&xyz, 7, 5, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(xyz, &img, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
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
  VipsImage* img = nullptr;
  if (vips_pngload_buffer(const_cast<char*>(png.data()), png.size(), &img, nullptr) != 0) return "not a png";
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(img, &size);
  std::string out = std::to_string(vips_image_get_width(img)) + "x" + std::to_string(vips_image_get_height(img)) +
                    ":" + std::string(static_cast<char*>(mem), size);
  g_free(mem);
  g_object_unref(img);
  return out;
}

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + cbt::util::Base64Encode(bytes);
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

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

  EXPECT_TRUE(std::regex_match(path, std::regex("student-answers/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << path;
  const std::string file = storage / path;
  EXPECT_EQ(png_pixels(read_file(file)), png_pixels(png));
  EXPECT_EQ(cbt::testing::mode_of(file), 0644u);
  EXPECT_EQ(list_files(storage.path()), std::vector<std::string>{path});  // no temporary file left

  const std::string url = helper->GetAssetURL(path);
  EXPECT_EQ(url, std::string(kBase) + "/wormhole/" + path);
  EXPECT_EQ(helper->ReverseAssetPath(url), path);
  EXPECT_EQ(helper->ReverseAssetPath("<img src=\"" + url + "\"><a href='" + url + "'>"),
            "<img src=\"" + path + "\"><a href='" + path + "'>");
}

TEST_F(StorageHelperTest, JpegIsStoredAsPngUnderItsDeclaredExtension) {
  const std::string jpeg = make_picture(true);
  const std::string path = helper->StoreBase64Image(cbt::Context::background(), "qorv-setting", data_url("image/jpeg", jpeg));
  EXPECT_TRUE(path.starts_with("qorv-setting/") && path.ends_with(".jpeg")) << path;
  const std::string bytes = read_file(storage / path);
  EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(png_pixels(bytes).substr(0, 4), "7x5:");
}

TEST_F(StorageHelperTest, RefusedDataUrlsWriteNothing) {
  const std::string png = make_picture(false);
  const std::string jpeg = make_picture(true);
  struct Case {
    std::string data;
    std::string error;  // the whole text, or a prefix when it ends in "*"
  } cases[] = {
      {data_url("image/gif", "GIF89a....."), "invalid image, extension not support"},
      {data_url("image/jpg", jpeg), "invalid image, extension not support"},
      {data_url("image/PNG", png), "invalid image, extension not support"},
      {"data:image/png;charset=utf-8;base64," + cbt::util::Base64Encode(png), "invalid image, extension not support"},
      {"data:image/png," + cbt::util::Base64Encode(png), "invalid image, base64 invalid cannot read the stream"},
      // decoding comes before the media type is looked at
      {"data:image/gif;base64,@@@@", "illegal base64 data"},
      {"data:image/png;base64,QUJDRA", "illegal base64 data"},  // padding missing
      // the declared type picks the decoder: a mislabelled or damaged picture fails to decode
      {data_url("image/jpeg", png), "*"},
      {data_url("image/png", png.substr(0, png.size() / 2)), "*"},
  };
  for (const auto& c : cases) {
    std::string err = failure_of([&] { helper->StoreBase64Image(cbt::Context::background(), "student-answers", c.data); });
    if (c.error == "*") {
      EXPECT_NE(err, "no failure") << c.data.substr(0, 40);
      EXPECT_NE(err, "invalid image, extension not support");
    } else {
      EXPECT_EQ(err, c.error) << c.data.substr(0, 40);
    }
  }
  EXPECT_TRUE(list_files(storage.path()).empty());
}

TEST_F(StorageHelperTest, HugePicturesFailBeforeDecoding) {
  const std::string url = data_url("image/png", make_picture(false));
  EXPECT_EQ(failure_of([&] { cbt::util::DecodeDataURLImage(url, 34); }), "image: picture too large");
  EXPECT_NO_THROW(cbt::util::DecodeDataURLImage(url, 35));
}

TEST_F(StorageHelperTest, TargetsThatLeaveTheStorageFolderAreRefused) {
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (storage / "link-out").c_str()), 0);
  const std::string url = data_url("image/png", make_picture(false));
  const std::string targets[] = {"../x", "/etc/passwd", "a/../../x", std::string("a\0b", 3), "link-out", "link-out/sub"};
  for (const auto& t : targets) {
    EXPECT_THROW(helper->StoreBase64Image(cbt::Context::background(), t, url), cbt::util::PathOutside) << t;
  }
  EXPECT_TRUE(list_files(outside.path()).empty());
  EXPECT_EQ(list_files(storage.path()), std::vector<std::string>{"link-out"});
  EXPECT_FALSE(cbt::testing::exists_nofollow(storage / "a"));

  // a link whose target stays inside the storage folder is followed
  std::filesystem::create_directory(storage / "real");
  ASSERT_EQ(::symlink((storage / "real").c_str(), (storage / "inner").c_str()), 0);
  const std::string path = helper->StoreBase64Image(cbt::Context::background(), "inner", url);
  EXPECT_TRUE(cbt::testing::exists_nofollow(storage / ("real/" + path.substr(6))));
}

TEST(ImageReferences, ExtractImgSrcTakesSrcAndDataSrcInOrder) {
  using cbt::util::ExtractImgSrc;
  using V = std::vector<std::string>;
  EXPECT_EQ(ExtractImgSrc("<p>a</p><IMG DATA-SRC='b.png' Src=\"a.png\"><div><img src=\"c&amp;d.png\"></div>"
                          "<img alt=x><img src=a.png>"),
            (V{"b.png", "a.png", "c&d.png", "a.png"}));
  EXPECT_EQ(ExtractImgSrc("<table><tr><td><img src=1></td></tr></table><img src=2>"), (V{"1", "2"}));
  EXPECT_TRUE(ExtractImgSrc("<p>no images</p><script>'<img src=x>'</script>").empty());
  // A section at an integration point inside a table makes gumbo abort; the scan reads it as the
  // comment it is outside svg and math, and goes on.
  EXPECT_EQ(ExtractImgSrc("<table><svg><desc><![CDATA[x]]>y<img src=a.png></desc></svg></table>"), (V{"a.png"}));
  EXPECT_TRUE(ExtractImgSrc("").empty());
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<span>";
  EXPECT_EQ(ExtractImgSrc(deep + "<img src=deep>"), V{"deep"});
}

TEST(ImageReferences, SourcesMapInsideTheBaseFolderOrFail) {
  using cbt::util::GetFilesystemPathFromSrc;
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
  for (auto src : cbt::util::ExtractImgSrc(html)) {
    const std::string prefix = "{{.BaseURL}}/wormhole/";
    if (auto at = src.find(prefix); at != std::string::npos) src.erase(at, prefix.size());
    std::string err;
    found.push_back(cbt::util::CheckImageExists(src, storage.path(), &err));
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(found, (std::vector<bool>{true, false}));

  std::string err;
  EXPECT_TRUE(cbt::util::CheckImageExists("http://host", storage.path(), &err));  // the folder itself
  EXPECT_FALSE(cbt::util::CheckImageExists("../../etc/passwd", storage.path(), &err));
  EXPECT_TRUE(err.starts_with("path traversal attempt detected: ")) << err;
  err.clear();
  EXPECT_FALSE(cbt::util::CheckImageExists("directory-media-01/a.png/x", storage.path(), &err));
  EXPECT_NE(err, "");  // not a folder: a failure, not a missing file
}

}  // namespace
