// Every picture a page import or a Google Docs import is given is stored or named, through the
// real server: a zipped page (a Google Docs "Web page" export, a browser's saved page) stores its
// JPEG and WebP pictures, WebP as its bare copy served as image/webp, and names its HEIC and TIFF
// pictures, which browsers do not show, in the answer's data; a table showing a picture that was
// not stored, or one the zip does not hold, is left out and listed with the picture's name, so no
// stored question shows an address of no file. An AVIF picture goes the way of WebP. A Google
// Docs picture whose address answers 404 or no picture is named the same way. The pictures are
// made by libvips, each carrying XMP whose text ends in "-SECRET".
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <vips/vips.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/document_fixture.hpp"
#include "app/picture_pixels.hpp"
#include "app/picture_server_fixture.hpp"
#include "fake/fake_http_server.hpp"
#include "reader/pictures/image.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;
using cbt::picturetest::body_of;
using cbt::picturetest::q;
using cbt::testing::FakeHttpServer;
using cbt::testing::HttpResponse;
using cbt::testing::ScriptedReply;

const std::string kXmp =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:GPSLatitude="GPS-SECRET"/>)"
    R"(</rdf:RDF></x:xmpmeta>)";

// A small picture of a few colours with XMP, saved by libvips' saver of `format` ("jpeg", "webp",
// "tiff", "heic", "avif"); "" when libvips cannot write it here.
std::string made(const std::string& format) {
  reader::pictures::InitImages();
  constexpr int w = 24, h = 16;
  std::vector<unsigned char> px(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(y * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 10);
      p[1] = static_cast<unsigned char>(y * 15);
      p[2] = static_cast<unsigned char>((x + y) % 2 ? 200 : 40);
    }
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  if (!img) return {};
  vips_image_set_blob_copy(img, "xmp-data", kXmp.data(), kXmp.size());
  void* buf = nullptr;
  std::size_t len = 0;
  int failed = -1;
  if (format == "jpeg") failed = vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  if (format == "webp") failed = vips_webpsave_buffer(img, &buf, &len, "lossless", TRUE, nullptr);
  if (format == "tiff") failed = vips_tiffsave_buffer(img, &buf, &len, nullptr);
  if (format == "heic")
    failed = vips_heifsave_buffer(img, &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
  if (format == "avif")
    failed = vips_heifsave_buffer(img, &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "lossless",
                                  TRUE, nullptr);
  g_object_unref(img);
  if (failed) {
    vips_error_clear();
    return {};
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A page of one question table per picture (question text "Soal <n>" and the img), in the
// template's rows.
std::string page_of(const std::vector<std::string>& srcs) {
  std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><p>Ujian IPA</p>";
  for (std::size_t i = 0; i < srcs.size(); ++i)
    out += "<table><tr><td>TS</td><td>PG</td></tr><tr><td>KD</td><td></td></tr><tr><td>KJ</td><td>A</td></tr>"
           "<tr><td>ABS</td><td></td></tr><tr><td>SOAL</td><td><p>Soal " + std::to_string(i + 1) +
           "</p><p><img src=\"" + srcs[i] + "\" alt=\"\"></p></td></tr><tr><td>A</td><td>ya</td></tr>"
           "<tr><td>B</td><td>tidak</td></tr></table>";
  return out + "</body></html>";
}

// The answer's data of an import, by name (a picture) or "table <n>" (a table), with reasons.
std::map<std::string, std::string> skipped_of(const HttpResponse& r) {
  std::map<std::string, std::string> out;
  const auto answer = body_of(r);
  if (!answer.is_object() || !answer.at("data").is_array()) return out;
  for (const auto& e : answer.at("data").as_array()) {
    const auto& o = e.as_object();
    const std::string key = o.contains("name") ? std::string(o.at("name").as_string())
                                               : "table " + std::to_string(o.at("table").to_number<int>());
    out[key] = std::string(o.at("reason").as_string());
  }
  return out;
}

class PagePictures : public picturetest::PictureServer {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    StartServer("cbt_pagepics");
  }

  // The stored questions of a bank by their "Soal <n>" text: the storage paths their pictures name
  // ("" for an img whose address names no file), every address a stored question shows.
  std::map<std::string, std::vector<std::string>> pictures_of(const std::string& bank) {
    const std::string texts = db->sql("SELECT string_agg(pertanyaan, '\x1f') FROM soals WHERE banksoal_id = " + q(bank));
    std::map<std::string, std::vector<std::string>> out;
    std::size_t at = 0;
    while (at <= texts.size() && !texts.empty()) {
      const auto end = std::min(texts.find('\x1f', at), texts.size());
      const std::string text = texts.substr(at, end - at);
      std::smatch n;
      const std::string key = std::regex_search(text, n, std::regex("Soal [0-9]+")) ? n.str() : text;
      static const std::regex src("src=\"\\{\\{\\.BaseURL\\}\\}/wormhole/?([^\"]*)\"");
      auto& list = out[key];
      for (std::sregex_iterator it(text.begin(), text.end(), src), e; it != e; ++it) list.push_back((*it)[1]);
      at = end + 1;
    }
    return out;
  }

  // What /wormhole serves for a storage path, to anyone (no token).
  std::optional<HttpResponse> served(const std::string& storagePath) {
    return call("GET", "/wormhole/" + storagePath, {}, false);
  }

  // The picture stored for a question is the bare copy of what was sent: served as `type`, no
  // XMP left, the very pixels.
  void expect_bare(const std::vector<std::string>& stored, const std::string& sent, const std::string& type) {
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_FALSE(stored[0].empty()) << "an img of no file";
    auto got = served(stored[0]);
    ASSERT_TRUE(got && got->status == 200) << stored[0];
    ASSERT_TRUE(got->header("Content-Type"));
    EXPECT_EQ(*got->header("Content-Type"), type);
    EXPECT_EQ(got->body.find("-SECRET"), std::string::npos) << "metadata kept";
    const auto a = picturetest::pixels_of(got->body), b = picturetest::pixels_of(sent);
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.h, b.h);
    EXPECT_TRUE(a.px == b.px) << "the pixels changed";
  }
};

// A Google Docs export and a browser's saved page, each with a JPEG, a WebP, a HEIC and a TIFF
// question picture and a picture the zip does not hold.
TEST_F(PagePictures, EveryPictureOfAPageIsStoredOrNamed) {
  const std::string jpeg = made("jpeg"), webp = made("webp"), tiff = made("tiff"), heic = made("heic");
  ASSERT_FALSE(jpeg.empty() || webp.empty() || tiff.empty()) << "libvips could not write the pictures";
  ASSERT_FALSE(heic.empty()) << "libvips could not write HEIC: install libheif's HEVC encoder (scripts/setup)";
  ASSERT_NE(heic.substr(4, 8), "ftypavif");
  struct Case {
    std::string name, page, folder;
  } cases[] = {{"Google Docs export", "UjianIPA.html", "images"}, {"saved page", "Ujian.html", "Ujian_files"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = c.folder + "/";
    const std::string page = page_of({f + "image1.jpg", f + "image2.webp", f + "image3.heic", f + "image4.tiff",
                                      f + "image5.png", f + "image1.jpg"});
    const std::string bank = make_bank("IPA");
    auto r = upload("/api/v1/banksoals/" + bank + "/upload",
                    {{"master", "ujian.zip",
                      zip_of({{c.page, page},
                              {f + "image1.jpg", jpeg},
                              {f + "image2.webp", webp},
                              {f + "image3.heic", heic},
                              {f + "image4.tiff", tiff},
                              {f + "style.css", "p{}"}}),
                      "application/zip"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(std::string(body_of(*r).at("code").as_string()), "00");
    const auto skipped = skipped_of(*r);
    const std::map<std::string, std::string> want = {
        {f + "image3.heic", "a HEIC picture, which browsers do not show: save it as JPEG or PNG"},
        {f + "image4.tiff", "a TIFF picture, which browsers do not show: save it as JPEG or PNG"},
        {"table 3", "question text shows the picture " + f +
                        "image3.heic (a HEIC picture, which browsers do not show: save it as JPEG or PNG); the table "
                        "was not stored"},
        {"table 4", "question text shows the picture " + f +
                        "image4.tiff (a TIFF picture, which browsers do not show: save it as JPEG or PNG); the table "
                        "was not stored"},
        {"table 5", "question text shows the picture \"" + f +
                        "image5.png\", which the archive does not hold; the table was not stored"},
    };
    EXPECT_EQ(skipped, want) << r->body;

    // the questions stored show stored pictures only: the JPEG (twice) and the WebP
    const auto pictures = pictures_of(bank);
    EXPECT_EQ(pictures.size(), 3u) << r->body;
    expect_bare(pictures.at("Soal 2"), webp, "image/webp");
    ASSERT_EQ(pictures.count("Soal 1"), 1u);
    ASSERT_EQ(pictures.at("Soal 1").size(), 1u);
    EXPECT_EQ(pictures.at("Soal 6"), pictures.at("Soal 1")) << "one entry, one stored file";
    auto got = served(pictures.at("Soal 1")[0]);
    ASSERT_TRUE(got && got->status == 200);
    EXPECT_EQ(*got->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(got->body.find("-SECRET"), std::string::npos);
    // the files of the bank's folder are those the questions show
    EXPECT_EQ(db->sql("SELECT count(*) FROM medias WHERE parent_id = (SELECT id FROM medias WHERE parent_id = " +
                      q(bank) + ")"),
              "2");
  }
}

// An AVIF question picture is stored as its bare copy, the way a WebP one is.
TEST_F(PagePictures, AnAvifPictureIsStoredAsItsBareCopy) {
  const std::string avif = made("avif");
  ASSERT_FALSE(avif.empty()) << "libvips could not write AVIF: install libheif's AV1 encoder (scripts/setup)";
  const std::string bank = make_bank("IPA");
  auto r = upload("/api/v1/banksoals/" + bank + "/upload",
                  {{"master", "ujian.zip",
                    zip_of({{"UjianIPA.html", page_of({"images/image1.avif"})}, {"images/image1.avif", avif}}),
                    "application/zip"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(skipped_of(*r), (std::map<std::string, std::string>{})) << r->body;
  const auto pictures = pictures_of(bank);
  ASSERT_EQ(pictures.count("Soal 1"), 1u) << r->body;
  expect_bare(pictures.at("Soal 1"), avif, "image/avif");
}

// ---- Google Docs ----------------------------------------------------------------------------------

std::string private_key_pem() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

std::string run(const std::string& text) { return R"({"textRun":{"content":)" + json::quote(text) + "}}"; }
std::string object(const std::string& id) { return R"({"inlineObjectElement":{"inlineObjectId":")" + id + R"("}})"; }
std::string cell(const std::string& elements) { return R"({"content":[{"paragraph":{"elements":[)" + elements + "]}}]}"; }
// A question table of the template whose question cell shows the inline objects.
std::string question(const std::string& text, const std::vector<std::string>& objects) {
  std::string shown = run(text + "\n");
  for (const auto& o : objects) shown += "," + object(o);
  auto row = [](const std::string& a, const std::string& b) { return R"({"tableCells":[)" + a + "," + b + "]}"; };
  return R"({"table":{"rows":6,"columns":2,"tableRows":[)" + row(cell(run("TS\n")), cell(run("ESY\n"))) + "," +
         row(cell(run("KD\n")), cell(run("\n"))) + "," + row(cell(run("KJ\n")), cell(run("\n"))) + "," +
         row(cell(run("ABS\n")), cell(run("\n"))) + "," + row(cell(run("SOAL\n")), cell(shown)) + "," +
         row(cell(run("A\n")), cell(run("a\n"))) + "]}}";
}

class GoogleDocsPictures : public picturetest::PictureServer {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    write_file(work.path() + "/sa.json",
               json::to_json(std::map<std::string, std::string>{{"type", "service_account"},
                                                                {"client_email", "cbt@proyek.iam.gserviceaccount.com"},
                                                                {"private_key_id", "k1"},
                                                                {"private_key", private_key_pem()},
                                                                {"token_uri", google.base_url() + "/token"}}));
    server = std::make_unique<cbt::testing::SignedInServer>("cbt_godocpics", [&](test::ServerProcess& s) {
      s.set("GOOGLE_DOC_ACTIVE", "true");
      s.set("GOOGLE_CREDENTIAL", work.path() + "/sa.json");
      s.set("GOOGLE_DOCS_URL", google.base_url());
      s.set("GOOGLE_TOKEN_URL", google.base_url() + "/token");
      s.set("GOOGLE_DOC_ALLOW_HTTP", "true");
    });
    ASSERT_TRUE(server->ready()) << server->failure();
    db = server->db.get();
    srv = server->srv.get();
  }
  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  FakeHttpServer google;
};

// Of a document's four pictures, the PNG is stored; one whose address answers 404, one that
// answers a page of text and a HEIC one are named, and the tables showing them left out.
TEST_F(GoogleDocsPictures, APictureThatCouldNotBeStoredIsNamed) {
  const std::string img = google.base_url() + "/img/";
  std::string document = R"({"documentId":"doc-1","body":{"content":[)" + question("Soal 1", {"kix.ok"}) + "," +
                         question("Soal 2", {"kix.ok", "kix.gone"}) + "," + question("Soal 3", {"kix.text"}) + "," +
                         question("Soal 4", {"kix.heic"}) + R"(]},"inlineObjects":{)";
  const std::pair<const char*, const char*> objects[] = {
      {"kix.ok", "ok.png"}, {"kix.gone", "gone"}, {"kix.text", "text"}, {"kix.heic", "photo"}};
  for (std::size_t i = 0; i < std::size(objects); ++i)
    document += std::string(i ? "," : "") + "\"" + objects[i].first +
                R"(":{"inlineObjectProperties":{"embeddedObject":{"imageProperties":{"contentUri":")" + img +
                objects[i].second + R"("}}}})";
  document += "}}";
  google.reply("POST", "/token",
               ScriptedReply{200, "application/json", R"({"access_token":"t","expires_in":3600,"token_type":"Bearer"})"});
  google.reply("GET", "/v1/documents/doc-1", ScriptedReply{200, "application/json", document});
  google.reply("GET", "/img/ok.png", ScriptedReply{200, "image/png", cbt::testing::docx::png()});
  google.reply("GET", "/img/gone", ScriptedReply{404, "text/html", "<html>Not Found</html>"});
  google.reply("GET", "/img/text", ScriptedReply{200, "text/html", "<!DOCTYPE html><html>masuk dulu</html>"});
  const std::string heic = made("heic");
  ASSERT_FALSE(heic.empty()) << "libvips could not write HEIC: install libheif's HEVC encoder (scripts/setup)";
  google.reply("GET", "/img/photo", ScriptedReply{200, "image/heic", heic});

  const std::string bank = server->make_bank("IPA");
  auto r = call("POST", "/api/v1/banksoals-insert-google", R"({"banksoal_id":")" + bank + R"(","doc_id":"doc-1"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto skipped = skipped_of(*r);
  const std::string gone = "the picture could not be downloaded: its address answered 404",
                    text = "the picture could not be downloaded: its address answered no picture",
                    notShown = "a HEIC picture, which browsers do not show: save it as JPEG or PNG";
  const std::map<std::string, std::string> want = {
      {"kix.gone", gone},
      {"kix.text", text},
      {"kix.heic", notShown},
      {"table 2", "question text shows the picture kix.gone (" + gone + "); the table was not stored"},
      {"table 3", "question text shows the picture kix.text (" + text + "); the table was not stored"},
      {"table 4", "question text shows the picture kix.heic (" + notShown + "); the table was not stored"},
  };
  EXPECT_EQ(skipped, want) << r->body;
  const std::string stored = db->sql("SELECT string_agg(pertanyaan, '|') FROM soals WHERE banksoal_id = " + q(bank));
  EXPECT_NE(stored.find("Soal 1"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Soal 2"), std::string::npos) << stored;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stored, m, std::regex("wormhole/([^']+)'"))) << stored;
  auto got = call("GET", "/wormhole/" + m[1].str(), {}, false);
  ASSERT_TRUE(got && got->status == 200);
  EXPECT_EQ(*got->header("Content-Type"), "image/png");
  EXPECT_TRUE(picturetest::pixels_of(got->body).px == picturetest::pixels_of(cbt::testing::docx::png()).px);
}

}  // namespace
