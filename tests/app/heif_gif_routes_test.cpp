// HEIC, AVIF and GIF pictures through the real server binary: the routes that store them as sent
// (the media library's file upload, the pictures of a Word document and of a saved page) store
// them without what tells where, with what and by whom they were made, as exiftool reads them,
// every frame decoding to the pixels sent; /wormhole serves them as the type of their bytes; a
// file whose metadata cannot be taken out is refused by name and leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/heif_gif_pictures.hpp"
#include "app/picture_server_fixture.hpp"
#include "app/word_writers.hpp"

namespace {

using namespace cbt;
using cbt::picturetest::body_of;
using cbt::picturetest::q;
using cbt::testing::HttpResponse;

class HeifGifRoutes : public picturetest::PictureServer {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    ASSERT_FALSE(heiftest::pictures_dir().empty()) << "the pictures could not be made (libvips, exiftool: scripts/setup)";
    StartServer("cbt_heifgif");
  }
  std::optional<HttpResponse> served(const std::string& storagePath) {
    return call("GET", "/wormhole/" + storagePath, {}, false);
  }
  std::string message_of(const HttpResponse& r) {
    const auto b = body_of(r);
    return b.is_object() && b.as_object().contains("message") && b.at("message").is_string()
               ? std::string(b.at("message").as_string())
               : r.body;
  }
  // The storage paths of a bank's media files.
  std::vector<std::string> bank_media(const std::string& bank) {
    const std::string names = db->sql("SELECT coalesce(string_agg(name, ',' ORDER BY name), '') FROM medias WHERE parent_id = "
                                      "(SELECT id FROM medias WHERE parent_id = " + q(bank) + ")");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < names.size();) {
      const auto comma = std::min(names.find(',', at), names.size());
      out.push_back(names.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  }
  // What /wormhole serves of a stored picture, with the type it is served as.
  void expect_served_bare(const std::string& path, const std::string& type, const std::string& sent) {
    SCOPED_TRACE(path);
    auto got = served(path);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    ASSERT_NE(got->header("Content-Type"), nullptr);
    EXPECT_EQ(*got->header("Content-Type"), type);
    heiftest::expect_bare_copy_of(got->body, sent, path);
  }
  std::string owner = util::NewUUID();
};

TEST_F(HeifGifRoutes, TheMediaLibraryStoresHeicAvifAndGifBareAndRefusesWhatCannotBeTakenOut) {
  const struct {
    std::string sent, name, type;
  } cases[] = {{"camera.heic", "IMG_0001.HEIC", "image/heic"},
               {"camera.avif", "foto.avif", "image/avif"},
               {"animation.gif", "animasi.gif", "image/gif"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = heiftest::picture(c.sent);
    auto r = upload("/api/v1/medias-bin", {{"parent_id", "", owner, ""}, {"file", c.name, sent, "application/octet-stream"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string url(body_of(*r).at("data").as_string());
    const std::string path = url.substr(url.find("/wormhole/") + 10);
    EXPECT_TRUE(path.ends_with(c.name.substr(c.name.rfind('.')))) << path;
    expect_served_bare(path, c.type, sent);
  }
  // an image sequence (its tracks hold metadata of their own) is refused by name, leaving nothing
  const auto before = files_below("").size();
  const std::string sequence = heiftest::picture("camera.heic") + std::string("\0\0\0\x10moov\0\0\0\x08" "free", 16);
  auto r = upload("/api/v1/medias-bin", {{"parent_id", "", owner, ""}, {"file", "live.heic", sequence, "image/heic"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_NE(message_of(*r).find("image sequence, which is not read"), std::string::npos) << r->body;
  EXPECT_EQ(files_below("").size(), before);
}

// A Word document (python-docx's, and LibreOffice's) and a saved page, each with an animated GIF
// in its question.
TEST_F(HeifGifRoutes, TheGifOfAWordDocumentAndOfASavedPageIsStoredBare) {
  const std::string gif = heiftest::picture("animation.gif");
  cbt::testing::TempDir dir;
  const std::string picture = dir.path() + "/animasi.gif";
  ASSERT_TRUE(heiftest::write_file(picture, gif));
  const std::string py = cbt::testing::writers::debian_python();
  const std::string doc = dir.path() + "/soal.docx";
  const auto word = cbt::testing::writers::run_writer(
      py + " " + cbt::testing::writers::quote(cbt::testing::writers::kWordFixtures + "python_docx_questions.py") + " " +
          cbt::testing::writers::quote(doc) + " " + cbt::testing::writers::quote(picture),
      doc);
  ASSERT_EQ(word.missing, "");
  // the same document saved again by LibreOffice Writer, which keeps the GIF as it came
  namespace w = cbt::testing::writers;
  ASSERT_TRUE(w::on_path("soffice")) << "soffice not found: install libreoffice-writer-nogui (scripts/setup)";
  const std::string again = dir.path() + "/writer/soal.docx";
  std::filesystem::create_directories(dir.path() + "/writer");
  const auto writer = w::run_writer("timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                                        w::quote(dir.path() + "/profile") + " --convert-to docx --outdir " +
                                        w::quote(dir.path() + "/writer") + " " + w::quote(doc),
                                    again);
  ASSERT_EQ(writer.missing, "");
  const std::string page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Ujian</title></head><body>
<table border="1"><tbody>
<tr><td>TS</td><td>PG</td></tr><tr><td>KD</td><td></td></tr><tr><td>KJ</td><td>A</td></tr><tr><td>ABS</td><td></td></tr>
<tr><td>SOAL</td><td><p>Gambar bergerak <img src="Ujian_files/animasi.gif"></p></td></tr>
<tr><td>A</td><td>satu</td></tr><tr><td>B</td><td>dua</td></tr>
</tbody></table></body></html>)";
  const struct {
    std::string what, name, bytes;
  } sends[] = {{"a Word document (python-docx)", "soal.docx", cbt::testing::read_file(doc)},
               {"a Word document (LibreOffice)", "soal.docx", cbt::testing::read_file(again)},
               {"a saved page", "ujian.zip", zip_of({{"Ujian.html", page}, {"Ujian_files/animasi.gif", gif}})}};
  for (const auto& s : sends) {
    SCOPED_TRACE(s.what);
    const std::string bank = make_bank("GIF");
    auto r = upload("/api/v1/banksoals/" + bank + "/upload", {{"master", s.name, s.bytes, "application/octet-stream"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(db->sql("SELECT count(*) FROM soals WHERE banksoal_id = " + q(bank)), "1") << r->body;
    std::vector<std::string> media;  // a Word document's own thumbnail is stored beside it
    for (const auto& m : bank_media(bank))
      if (m.ends_with(".gif")) media.push_back(m);
    ASSERT_EQ(media.size(), 1u) << r->body;
    EXPECT_NE(db->sql("SELECT pertanyaan FROM soals WHERE banksoal_id = " + q(bank)).find(media[0]), std::string::npos);
    expect_served_bare(media[0], "image/gif", gif);
  }
}

}  // namespace
