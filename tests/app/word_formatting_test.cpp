// A Word document stored as the word processor shows it, through the upload route: pictures at
// their extent's size, turned and mirrored; right-to-left paragraphs and runs; options lettered by
// a list; words whose strike, colour, highlight or capitals carry the meaning. The documents are
// LibreOffice Writer's own Word form of what the test writes (flat ODF saved by Writer as .docx),
// and, for what only Word writes (styles based on styles, the document's defaults, toggles turned
// off, VML turns), packages written element by element.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <boost/json/serialize.hpp>
#include <array>
#include <regex>
#include <sstream>

#include "app/document_fixture.hpp"
#include "app/soal_test_fixture.hpp"
#include "app/word_writers.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using namespace cbt::soaltest;
namespace writers = cbt::testing::writers;

class WordFormatting : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<SoalServer>();
    teacher = s->admin("EVAL");
    matpel = s->matpel("Agama");
  }
  std::string new_bank() {
    const std::string code = dbtest::uniq("RFMT");
    auto r = s->as(teacher, "POST", "/api/v1/banksoals",
                   R"({"kode_banksoal":")" + code + R"(","matpel_id":")" + matpel +
                       R"(","sequence_type":0,"persen":{"pilihan_ganda_citra":100}})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return s->sql("SELECT id FROM banksoals WHERE kode_banksoal = " + sql_text(code));
  }
  std::optional<cbt::testing::HttpResponse> upload(const std::string& bank, const std::string& content) {
    const std::string boundary = "b0undary";
    return s->call("POST", "/api/v1/banksoals/" + bank + "/upload",
                   {{"Authorization", "Bearer " + teacher.token},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   cbt::testing::multipart_body(boundary, {{"master", "soal.docx", content, "application/zip"}}));
  }

  std::unique_ptr<SoalServer> s;
  SoalServer::Admin teacher;
  std::string matpel;
  cbt::testing::TempDir files;
};

// A red picture of w x h pixels, as PNG.
std::string red_png(int w, int h) {
  reader::pictures::InitImages();
  VipsImage *black = nullptr, *red = nullptr;
  const double colour[] = {255, 0, 0};
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  EXPECT_EQ(vips_linear(black, &red, std::array<double, 3>{1, 1, 1}.data(), const_cast<double*>(colour), 3, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(red, &buf, &len, nullptr), 0);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(red);
  g_object_unref(black);
  return out;
}

std::string size_of(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) return "unreadable";
  std::string out = std::to_string(vips_image_get_width(img)) + " x " + std::to_string(vips_image_get_height(img));
  g_object_unref(img);
  return out;
}

// ---- LibreOffice Writer's documents, written as flat ODF --------------------------------------

// Question tables in a flat ODF text document: each table a list of rows, each row its two cells'
// ODF content; `styles` the document's automatic styles.
std::string fodt(const std::string& styles, const std::vector<std::vector<std::pair<std::string, std::string>>>& tables) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.3\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>" +
      styles + "</office:automatic-styles><office:body><office:text><text:p>Ujian</text:p>";
  for (const auto& rows : tables) {
    out += "<table:table><table:table-column table:number-columns-repeated=\"2\"/>";
    for (const auto& [key, value] : rows)
      out += "<table:table-row><table:table-cell office:value-type=\"string\">" + key +
             "</table:table-cell><table:table-cell office:value-type=\"string\">" + value +
             "</table:table-cell></table:table-row>";
    out += "</table:table><text:p/>";
  }
  return out + "</office:text></office:body></office:document>";
}
std::string op(const std::string& content, const std::string& style = "") {
  return "<text:p" + (style.empty() ? "" : " text:style-name=\"" + style + "\"") + ">" + content + "</text:p>";
}
std::string span(const std::string& style, const std::string& text) {
  return "<text:span text:style-name=\"" + style + "\">" + text + "</text:span>";
}
// A picture in the text, of the given size, with a graphic style and more frame attributes.
std::string frame(const std::string& png, const std::string& size, const std::string& style = "",
                  const std::string& more = "") {
  return "<draw:frame" + (style.empty() ? "" : " draw:style-name=\"" + style + "\"") +
         " text:anchor-type=\"as-char\" " + size + " " + more + "><draw:image><office:binary-data>" +
         util::Base64Encode(png) + "</office:binary-data></draw:image></draw:frame>";
}
std::vector<std::pair<std::string, std::string>> keys(const std::string& ts, const std::string& kj) {
  return {{op("TS"), op(ts)}, {op("KD"), op("")}, {op("KJ"), op(kj)}, {op("ABS"), op("")}};
}

const std::string kFodtStyles =
    // a picture mirrored, one cropped to its left half (the picture, 40 x 20 pixels at a pixel a
    // millimetre, is 4 cm wide)
    "<style:style style:name=\"mirrored\" style:family=\"graphic\"><style:graphic-properties style:mirror=\"horizontal\"/>"
    "</style:style><style:style style:name=\"cropped\" style:family=\"graphic\"><style:graphic-properties "
    "fo:clip=\"rect(0cm, 2cm, 0cm, 0cm)\"/></style:style>"
    // a right-to-left paragraph
    "<style:style style:name=\"rtl\" style:family=\"paragraph\"><style:paragraph-properties style:writing-mode=\"rl-tb\"/>"
    "</style:style>"
    // struck once and twice, red, on yellow, in capitals, in small capitals
    "<style:style style:name=\"struck\" style:family=\"text\"><style:text-properties "
    "style:text-line-through-style=\"solid\"/></style:style>"
    "<style:style style:name=\"twice\" style:family=\"text\"><style:text-properties style:text-line-through-style=\"solid\" "
    "style:text-line-through-type=\"double\"/></style:style>"
    "<style:style style:name=\"red\" style:family=\"text\"><style:text-properties fo:color=\"#ff0000\"/></style:style>"
    "<style:style style:name=\"yellow\" style:family=\"text\"><style:text-properties fo:background-color=\"#ffff00\"/>"
    "</style:style>"
    "<style:style style:name=\"caps\" style:family=\"text\"><style:text-properties fo:text-transform=\"uppercase\"/>"
    "</style:style>"
    "<style:style style:name=\"small\" style:family=\"text\"><style:text-properties fo:font-variant=\"small-caps\"/>"
    "</style:style>"
    // options lettered "A.", "B.", ... as the toolbar's list letters them
    "<text:list-style style:name=\"lettered\"><text:list-level-style-number text:level=\"1\" style:num-suffix=\".\" "
    "style:num-format=\"A\"/></text:list-style>";

// ---- Word's own forms, written element by element ---------------------------------------------

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Styles based on styles: a right-to-left paragraph style through its base, a paragraph style
// whose runs are blue, a character style in red over a base struck through.
const std::string kWordStyles =
    "<w:styles " + kW + "><w:docDefaults><w:rPrDefault><w:rPr><w:color w:val=\"auto\"/></w:rPr></w:rPrDefault>"
    "</w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:pPr><w:bidi w:val=\"0\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ArabBase\"><w:basedOn w:val=\"Normal\"/><w:pPr><w:bidi/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Arab\"><w:basedOn w:val=\"ArabBase\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Catatan\"><w:rPr><w:color w:val=\"0000FF\"/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Coret\"><w:rPr><w:strike/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Merah\"><w:basedOn w:val=\"Coret\"/><w:rPr><w:color w:val=\"FF0000\"/>"
    "</w:rPr></w:style></w:styles>";

// A list lettered "(a)", "(b)": its punctuation is no part of the option's key.
const std::string kWordNumbering =
    "<w:numbering " + kW + "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
    "<w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"(%1)\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\">"
    "<w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";

// Each document uploaded to a bank of its own: the questions stored ("type text") and the options
// ("label correct text"), every picture as "<img WxH .../>" with its other attributes and the
// stored picture's pixels when `pixels` asks for them.
TEST_F(WordFormatting, StoredAsTheWordProcessorShowsIt) {
  using namespace cbt::testing::docx;
  const std::string dir = files.path();
  const std::string picture = red_png(40, 20);
  const std::string arabic = "\xD8\xB3\xD9\x8E\xD8\xA8\xD9\x92\xD8\xB9\xD9\x8F \xD8\xA2\xD9\x8A\xD9\x8E\xD8\xA7\xD8\xAA\xD9\x8D";
  const std::string alif = "\xD8\xA3", ba = "\xD8\xA8", jim = "\xD8\xAC";
  const std::string size = "svg:width=\"4cm\" svg:height=\"2cm\"";

  // Word's own forms: a paragraph right to left through its style's base and one its own bidi
  // turns back; right-to-left runs in a left-to-right paragraph; colours, highlights and shading,
  // each turned off by "auto", "none" or a val; a character style and a paragraph style's runs; a
  // VML picture turned and mirrored; options lettered "(a)".
  const std::string word = files / "word.docx";
  const std::string rtl = "<w:rtl/>";
  write_docx(
      word,
      tbl({kv("TS", "PG"), kv("KD", ""), kv("KJ", "b"), kv("ABS", ""),
           tr({p(t("SOAL")),
               p(t(arabic + "."), "<w:pStyle w:val=\"Arab\"/>") +
                   p(t("kiri"), "<w:pStyle w:val=\"Arab\"/><w:bidi w:val=\"0\"/>") +
                   p(t("Kata ") + t(arabic, rtl) + t(" " + alif, rtl) + t(" di tengah.")) +
                   p(t("a", "<w:rStyle w:val=\"Merah\"/>") + t(" b", "<w:highlight w:val=\"green\"/>") +
                     t(" c", "<w:highlight w:val=\"none\"/><w:shd w:val=\"clear\" w:fill=\"00FFFF\"/>") +
                     t(" d", "<w:color w:val=\"auto\"/><w:shd w:val=\"clear\" w:fill=\"auto\"/>") +
                     t(" e", "<w:strike w:val=\"0\"/><w:caps w:val=\"false\"/><w:smallCaps w:val=\"off\"/>") +
                     t(" f", "<w:rStyle w:val=\"Merah\"/><w:strike w:val=\"false\"/><w:color w:val=\"auto\"/>") +
                     t(" g", "<w:dstrike/><w:caps/>")) +
                   p(t("biru") + t(" hitam", "<w:color w:val=\"000000\"/>"), "<w:pStyle w:val=\"Catatan\"/>") +
                   p("<w:r><w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" "
                     "style=\"width:30pt;height:15pt;rotation:90;flip:x\"><v:imagedata r:id=\"rId1\"/></v:shape>"
                     "</w:pict></w:r>") +
                   // turned by 30 degrees and mirrored upside down, 40 x 20 points
                   p("<w:r><w:drawing><wp:inline><wp:extent cx=\"508000\" cy=\"254000\"/><a:graphic><a:graphicData>"
                     "<pic:pic><pic:blipFill><a:blip r:embed=\"rId1\"/></pic:blipFill><pic:spPr><a:xfrm rot=\"1800000\" "
                     "flipV=\"1\"><a:ext cx=\"508000\" cy=\"254000\"/></a:xfrm></pic:spPr></pic:pic></a:graphicData>"
                     "</a:graphic></wp:inline></w:drawing></w:r>")}),
           tr({p("", "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>"), p(t(alif, rtl), "<w:bidi/>")}),
           tr({p("", "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>"), p(t(ba, rtl), "<w:bidi/>")})}),
      {{"rId1", "media/image1.png"}},
      {{"word/media/image1.png", picture}, {"word/styles.xml", kWordStyles}, {"word/numbering.xml", kWordNumbering}});
  // the document's defaults set every paragraph right to left, a list's item too
  const std::string defaults = files / "defaults.docx";
  write_docx(defaults, question("ESY", "", p(t(arabic)) + item(t(jim), "")),
             {}, {{"word/styles.xml", "<w:styles " + kW + "><w:docDefaults><w:pPrDefault><w:pPr><w:bidi/></w:pPr>"
                                      "</w:pPrDefault></w:docDefaults></w:styles>"}});

  const std::string lettered = "<text:list text:style-name=\"lettered\"><text:list-item>" + op("") +
                               "</text:list-item></text:list>";
  const std::string letteredOn = "<text:list text:style-name=\"lettered\" text:continue-numbering=\"true\">"
                                 "<text:list-item>" + op("") + "</text:list-item></text:list>";
  struct Case {
    std::string name;
    writers::Written doc;
    std::vector<std::string> questions;  // "type text"
    std::vector<std::string> options;    // "label correct text"
    std::vector<std::string> pixels = {};  // of the stored pictures, in order
  };
  auto with = [](std::vector<std::pair<std::string, std::string>> rows,
                 const std::vector<std::pair<std::string, std::string>>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  };
  const std::string picturesIn =
      op(frame(picture, size, "", "draw:transform=\"rotate (1.5707963267949) translate (0cm 4cm)\"") + " " +
         frame(picture, size, "", "draw:transform=\"rotate (3.14159265358979) translate (4cm 2cm)\"") + " " +
         frame(picture, size, "mirrored") + " " + frame(picture, "svg:width=\"1cm\" svg:height=\"1cm\"", "cropped") +
         " " + frame(picture, size));
  std::vector<Case> cases = {
      {"LibreOffice: pictures at their extent's size, turned, mirrored and cropped",
       writers::libreoffice_docx_of(
           dir, "pictures",
           fodt(kFodtStyles, {with(keys("PG", "A"), {{op("SOAL"), picturesIn}, {op("A"), op("x")}, {op("B"), op("y")}})})),
       {"1 <p><img 151x76 style='transform: rotate(270deg); margin: 38px -38px'/> "
        "<img 151x76 style='transform: rotate(180deg)'/> <img 151x76 style='transform: scaleX(-1)'/> <img 38x38/> "
        "<img 151x76/>&nbsp;</p>"},
       {"A true <p>x&nbsp;</p>", "B false <p>y&nbsp;</p>"},
       {"40 x 20", "40 x 20", "40 x 20", "20 x 20", "40 x 20"}},
      {"LibreOffice: an Arabic question and its options, right to left",
       writers::libreoffice_docx_of(
           dir, "arabic",
           fodt(kFodtStyles, {with(keys("PG", jim), {{op("SOAL"), op(arabic + ".", "rtl") +
                                                                    op("Kata " + arabic + " di tengah.")},
                                                     {op(alif), op(alif + " " + arabic, "rtl")},
                                                     {op(ba), op(ba, "rtl")},
                                                     {op(jim), op(jim + ".", "rtl")}})})),
       {"1 <p dir='rtl'>" + arabic + ".&nbsp;</p><p>Kata <span dir='rtl'>" + arabic + "</span> di tengah.&nbsp;</p>"},
       {"A false <p dir='rtl'>" + alif + " " + arabic + "&nbsp;</p>", "B false <p dir='rtl'>" + ba + "&nbsp;</p>",
        "C true <p dir='rtl'>" + jim + ".&nbsp;</p>"}},
      {"LibreOffice: options lettered by the toolbar's list \"A.\", and a key typed in capitals by its format",
       writers::libreoffice_docx_of(
           dir, "lettered",
           fodt(kFodtStyles,
                {with(keys("PG", "C"), {{op("SOAL"), op("Pilih satu")}, {lettered, op("satu")}, {letteredOn, op("dua")},
                                        {letteredOn, op("tiga")}}),
                 with(keys("PG", "B"), {{op("SOAL"), op("Pilih lagi")}, {op("a"), op("x")}, {op(span("caps", "b")), op("y")}})})),
       {"1 <p>Pilih satu&nbsp;</p>", "1 <p>Pilih lagi&nbsp;</p>"},
       {"A false <p>satu&nbsp;</p>", "B false <p>dua&nbsp;</p>", "C true <p>tiga&nbsp;</p>", "A false <p>x&nbsp;</p>",
        "B true <p>y&nbsp;</p>"}},
      {"LibreOffice: struck, twice struck, red, highlighted, capital and small capital words, in a question and an option",
       writers::libreoffice_docx_of(
           dir, "meaning",
           fodt(kFodtStyles,
                {with(keys("PG", "A"),
                      {{op("SOAL"), op("Harga " + span("struck", "Rp12.000") + " menjadi Rp10.000, " + span("twice", "lama") +
                                       " " + span("red", "merah") + " " + span("yellow", "kuning") + " " +
                                       span("caps", "jakarta") + " " + span("small", "kecil"))},
                       {op("A"), op(span("red", "merah"))},
                       {op("B"), op(span("struck", "coret"))}})})),
       {"1 <p>Harga <s>Rp12.000</s> menjadi Rp10.000, <s>lama</s> <span style='color: #FF0000'>merah</span> "
        "<span style='background-color: #FFFF00'>kuning</span> JAKARTA "
        "<span style='font-variant: small-caps'>kecil</span>&nbsp;</p>"},
       {"A true <p><span style='color: #FF0000'>merah</span>&nbsp;</p>", "B false <p><s>coret</s>&nbsp;</p>"}},
      {"Word: styles based on styles, toggles turned off, right-to-left runs, a turned VML picture, options \"(a)\"",
       {word, ""},
       {"1 <p dir='rtl'>" + arabic + ".&nbsp;</p><p>kiri&nbsp;</p><p>Kata <span dir='rtl'>" + arabic + " " + alif +
        "</span> di tengah.&nbsp;</p><p><span style='color: #FF0000'><s>a</s></span><span "
        "style='background-color: #00FF00'> b</span><span style='background-color: #00FFFF'> c</span> d e f<s> G</s>&nbsp;"
        "</p><p><span style='color: #0000FF'>biru</span> hitam&nbsp;</p><p><img 40x20 style='transform: rotate(90deg) "
        "scaleX(-1); margin: 10px -10px'/>&nbsp;</p><p><img 53x27 style='transform: rotate(30deg) scaleY(-1); "
        "margin: 11px 3px'/>&nbsp;</p>"},
       {"A false <p dir='rtl'>" + alif + "&nbsp;</p>", "B true <p dir='rtl'>" + ba + "&nbsp;</p>"},
       {"40 x 20", "40 x 20"}},
      {"Word: the document's defaults right to left", {defaults, ""},
       {"2 <p dir='rtl'>" + arabic + "&nbsp;</p><ul class='space-y-1'><li dir='rtl' class='flex items-center'>"
        "<div class='w-4'>&#x2022;</div><div><p dir='rtl'>" + jim + "&nbsp;</p></div></li></ul>"},
       {}},
  };
  const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*)' alt='gambar'(?: width='(\\d+)' height='(\\d+)')?");
  std::string missing;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.doc.path.empty()) {
      missing += c.doc.missing + "\n";
      continue;
    }
    const std::string bank = new_bank();
    auto r = upload(bank, cbt::testing::read_file(c.doc.path));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00") << r->body;
    EXPECT_EQ(boost::json::serialize(data_of(*r)), R"("")") << "no table left out";
    std::string stored = s->sql("SELECT tipe_soal || ' ' || pertanyaan FROM soals WHERE banksoal_id = " +
                                sql_text(bank) + " ORDER BY created_at");
    std::vector<std::string> pixels;
    for (std::sregex_iterator m(stored.begin(), stored.end(), img), end; m != end; ++m)
      pixels.push_back(size_of(cbt::testing::read_file(s->storage / (*m)[1].str())));
    EXPECT_EQ(pixels, c.pixels);
    stored = std::regex_replace(stored, img, "<img $2x$3");
    std::vector<std::string> questions;
    for (std::istringstream in(stored); std::getline(in, stored);) questions.push_back(stored);
    EXPECT_EQ(questions, c.questions);
    std::vector<std::string> options;
    std::istringstream in(s->sql("SELECT coalesce(j.label_mark, '-') || ' ' || j.correct || ' ' || j.text_jawaban FROM "
                                 "jawaban_soals j JOIN soals q ON q.id = j.soal_id WHERE q.banksoal_id = " +
                                 sql_text(bank) + " ORDER BY q.created_at, j.created_at"));
    for (std::string line; std::getline(in, line);) options.push_back(line);
    EXPECT_EQ(options, c.options);
  }
  if (!missing.empty()) GTEST_SKIP() << missing;
}

}  // namespace
