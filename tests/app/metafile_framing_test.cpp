// Metafiles whose framing lies (a size, an offset or a count pointing past its record or its
// picture) are refused by the framing check before libwmf or libemf2svg reads a byte, each naming
// what is amiss; honest pictures are drawn as before, and a drawing's texts come out as escaped
// character data that the judge stores as it came.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/metafile_writers.hpp"
#include "app/storage_fixture.hpp"
#include "app/word_writers.hpp"
#include "reader/metafiles/convert.hpp"
#include "reader/metafiles/framing.hpp"
#include "reader/word/objects.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::metafile;
using reader::metafiles::MetafileType;

// The picture with the 32-bit field at `at` set to `v`.
std::string with32(std::string s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string with16(std::string s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
  return s;
}

std::string refusal(const std::string& bytes, MetafileType type, const reader::metafiles::MetafileBounds& bounds = {}) {
  try {
    reader::metafiles::MetafileToSvg(bytes, type, bounds);
  } catch (const reader::metafiles::MetafileError& e) {
    return e.what();
  }
  return "drawn";
}

TEST(MetafileFraming, APictureWhoseFramingLiesIsRefusedByWhatIsAmiss) {
  // emf(): header (88), EMR_RECTANGLE (24) at 88, EMR_POLYLINE16 (40) at 112, EMR_EOF (20) at 152
  const std::string e = emf();
  // wmf(): placeable header (22), standard header (18), then the records; the POLYLINE's count
  // is the word after its 6-byte head at 0x60
  const std::string w = wmf();
  const std::string eofLess = w.substr(0, w.size() - 6);
  const struct {
    const char* name;
    std::string bytes;
    MetafileType type;
    std::string refusal;
  } cases[] = {
      {"a WMF whose bitmap header says it is one byte (libwmf loops 2^64 times)", wmf_holding_a_worker(),
       MetafileType::Wmf, "WMF picture: record 10 (0x0F43) holds a bitmap whose header size is no bitmap header's"},
      {"a WMF whose bitmap header claims 4 GB", with32(wmf_holding_a_worker(), 0xC8, 0xF8000028), MetafileType::Wmf,
       "WMF picture: record 10 (0x0F43) holds a bitmap whose header size is no bitmap header's"},
      {"a WMF whose bitmap is larger than its record", with32(wmf(2880, 1440, "2pr", "Symbol", wmfBitmapRecord()), 0xCC, 200),
       MetafileType::Wmf, "WMF picture: record 10 (0x0F43) holds a bitmap whose pixels lie past it"},
      {"a WMF whose record runs past its end", w.substr(0, w.size() - 10), MetafileType::Wmf,
       "WMF picture: record 9 runs past the end of the picture"},
      {"a WMF without its end record", eofLess, MetafileType::Wmf, "WMF picture: it ends without its end record"},
      {"a WMF whose polyline counts more points than it holds", with16(w, 0x66, 400), MetafileType::Wmf,
       "WMF picture: record 6 (0x0325) holds less than it says"},
      {"a WMF whose largest record is larger than the picture", with32(w, 22 + 12, 100000), MetafileType::Wmf,
       "WMF picture: its largest record is larger than the picture"},
      {"a WMF whose header is no header", with16(w, 22 + 2, 7), MetafileType::Wmf,
       "WMF picture: it is not a valid Windows metafile"},
      {"an EMF whose description starts at its end (libemf2svg reads past it)", emf_reading_past_its_end(),
       MetafileType::Emf, "EMF picture: its description lies outside its header"},
      {"an EMF whose description runs past its header", with32(with32(e, 60, 40), 64, 80), MetafileType::Emf,
       "EMF picture: its description lies outside its header"},
      {"an EMF whose record size is no multiple of 4", with32(e, 88 + 4, 26), MetafileType::Emf,
       "EMF picture: record 2 (type 43) has a size no record has"},
      {"an EMF whose record runs past its end", with32(e, 112 + 4, 400), MetafileType::Emf,
       "EMF picture: record 3 (type 87) runs past the end of the picture"},
      {"an EMF whose polyline counts more points than it holds", with32(e, 112 + 24, 30), MetafileType::Emf,
       "EMF picture: record 3 (type 87) holds points past its end"},
      {"an EMF that says it is larger than it is", with32(e, 48, 4096), MetafileType::Emf,
       "EMF picture: its header says it is larger than it is"},
      {"an EMF whose end record is not last", with32(with32(e, 112, 14), 112 + 8, 0), MetafileType::Emf,
       "EMF picture: records follow its end record"},
      {"an EMF whose text lies past its record", with32(emf_text("abc"), 88 + 104 + 12 + 44, 4000), MetafileType::Emf,
       "EMF picture: record 4 (type 84) holds a text past its end"},
      {"an EMF naming a font it has no handle for", with16(emf_text("abc"), 56, 0), MetafileType::Emf,
       "EMF picture: record 2 (type 82) names an object the picture does not have"},
      {"an EMF of a record type that does not exist", with32(e, 88, 200), MetafileType::Emf,
       "EMF picture: record 2 (type 200) is of no known type"},
      {"an EMF larger than a picture may be drawn", with32(e, 16, 5'000'000), MetafileType::Emf,
       "EMF picture: it has no size a picture can have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.bytes, c.type), c.refusal);
  }
  // what a picture may make the readers draw: its records, and its bitmaps' pixels
  reader::metafiles::MetafileBounds few;
  few.records = 5;
  EXPECT_EQ(refusal(w, MetafileType::Wmf, few), "WMF picture: it holds more than 5 records, more than a picture may draw");
  few.records = 2;
  EXPECT_EQ(refusal(e, MetafileType::Emf, few), "EMF picture: it holds more than 2 records, more than a picture may draw");
  std::string clips;
  for (int i = 0; i < 5; ++i) clips += wmfRecord(0x0415, {40 + i, 40 + i, 10 * i, 10 * i});  // EXCLUDECLIPRECT
  reader::metafiles::MetafileBounds regions;
  regions.regionRecords = 4;
  EXPECT_EQ(refusal(wmf(2880, 1440, "x", "Arial", clips), MetafileType::Wmf, regions),
            "WMF picture: it holds more than 4 clipping and region records, more than a picture may draw");
  EXPECT_EQ(refusal(wmf(2880, 1440, "x", "Arial", clips), MetafileType::Wmf), "drawn");
  reader::metafiles::MetafileBounds pixels;
  pixels.pixels = 3;
  EXPECT_EQ(refusal(wmf(2880, 1440, "x", "Arial", wmfBitmapRecord()), MetafileType::Wmf, pixels),
            "WMF picture: record 10 (0x0F43) holds a bitmap of more pixels than a picture may draw");
  // and an honest picture of each kind is drawn as before, LibreOffice's preview of an embedded
  // sheet among them (EMF+ records in comments, and one record more than its header counts)
  for (const auto& [bytes, type] : std::vector<std::pair<std::string, MetafileType>>{
           {cbt::testing::read_file(std::string(CBT_SOURCE_DIR) +
                                    "/tests/fixtures/fuzz/seeds/fuzz_metafile/libreoffice-sheet-preview.emf"),
            MetafileType::Emf},
           {wmf(), MetafileType::Wmf},
           {wmf(2880, 1440, "2pr", "Symbol", wmfBitmapRecord()), MetafileType::Wmf},
           {emf(), MetafileType::Emf},
           {emf_text("abc"), MetafileType::Emf}})
    EXPECT_EQ(refusal(bytes, type), "drawn");
}

// Every metafile the fuzz target found is refused by the framing check itself, by the type its
// name gives, so that neither library ever reads it.
TEST(MetafileFraming, EveryFoundMetafileIsRefusedBeforeTheLibraryReadsIt) {
  const std::filesystem::path dir = std::filesystem::path(CBT_SOURCE_DIR) / "tests/fixtures/fuzz/found/fuzz_metafile";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = cbt::testing::read_file(entry.path().string());
    const std::string ext = entry.path().extension().string();
    ASSERT_TRUE(ext == ".wmf" || ext == ".emf");
    const std::function<void()> check = ext == ".wmf" ? std::function<void()>([&] { reader::metafiles::CheckWmfFraming(bytes, {}); })
                                                      : std::function<void()>([&] { reader::metafiles::CheckEmfFraming(bytes, {}); });
    EXPECT_THROW(check(), reader::metafiles::MetafileError);
    ++checked;
  }
  EXPECT_GE(checked, 2u);
  EXPECT_EQ(cbt::testing::read_file((dir / "description-past-its-end.emf").string()), emf_reading_past_its_end());
  EXPECT_EQ(cbt::testing::read_file((dir / "bitmap-header-of-one-byte.wmf").string()), wmf_holding_a_worker());
}

// An EMF's texts are escaped character data, never CDATA: the judge stores the drawing of a label
// as it came, with its markup characters escaped; a WMF drawn while its background mode is
// transparent fills opaque, as Windows does.
TEST(MetafileFraming, ADrawingsTextsAreJudgedLikeTheRestOfIt) {
  const std::string svg = reader::word::objects::MetafilePicture(emf_text("Segitiga ABC <b>&</b>"), MetafileType::Emf);
  EXPECT_EQ(svg.find("CDATA"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">Segitiga ABC &lt;b&gt;&amp;&lt;/b&gt;</text>"), std::string::npos) << svg;

  // SETBKMODE TRANSPARENT before the red rectangle
  const std::string transparent = wmf(2880, 1440, "x+1", "Times New Roman", "");
  std::string records = transparent.substr(40);
  records.insert(0, wmfRecord(0x0102, {1}));
  const std::string drawn =
      reader::word::objects::MetafilePicture(placeableWmf(records, 2880, 1440, 2), MetafileType::Wmf);
  EXPECT_EQ(drawn.find("fill-opacity:0.5"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("fill-opacity:1.0; fill-rule:evenodd; fill:red"), std::string::npos) << drawn;
}

// LibreOffice Draw's own EMF of a labelled triangle (clip paths, EMF+ records, EMR_EXTTEXTOUTW):
// drawn, judged and stored with its label as text.
TEST(MetafileFraming, ADrawingLibreOfficeWroteIsStoredWithItsLabel) {
  cbt::testing::TempDir dir;
  const auto written = cbt::testing::writers::libreoffice_draw_emf(dir.path());
  if (!written.missing.empty()) GTEST_SKIP() << written.missing;
  const std::string emf = cbt::testing::read_file(written.path);
  EXPECT_NO_THROW(reader::metafiles::CheckEmfFraming(emf, {}));
  const std::string svg = reader::word::objects::MetafilePicture(emf, MetafileType::Emf);
  EXPECT_EQ(svg.find("CDATA"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">Segitiga ABC</text>"), std::string::npos) << svg;
}

}  // namespace
