// Drawn shapes in Word documents: each one the import draws as an SVG picture is compared with the
// word processor's own page of the same document (LibreOffice Writer renders the .docx to PDF,
// pdftoppm to pixels at 96 per inch; the stored SVG is rendered by rsvg-convert at its CSS size):
// the coloured pixels of the figure, their bounds and the pixels they cover (a mirrored figure
// covers others) agree within a tolerance. Shapes are drawn in saturated colours, so the page's
// black text and borders are no part of the count. What cannot be drawn names its question and
// leaves it out.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include <filesystem>
#include <regex>
#include <set>

#include "app/document_fixture.hpp"
#include "app/word_writers.hpp"
#include "domain/document_reader.hpp"
#include "reader/word/document.hpp"
#include "reader/pictures/image.hpp"

namespace {

using namespace cbt;
using namespace cbt::testing::docx;
using cbt::testing::read_file;
using cbt::testing::TempDir;
using cbt::testing::write_file;
using cbt::testing::writers::quote;
using cbt::testing::make_zip;
namespace writers = cbt::testing::writers;

// The coloured pixels of a picture: saturated (not black, grey or white) and opaque.
struct Coverage {
  // Picture coordinates in reading order, each pixel once, because coverage() visits every
  // position a single time. They are relative to the whole picture, so overlap() has to subtract
  // minX and minY before two figures can be compared.
  std::vector<std::pair<int, int>> at;  // the coloured pixels
  // Kept equal to at.size() by coverage(), which raises both together. Zero means nothing coloured
  // was found, and then the bounds below still hold their starting values.
  long pixels = 0;
  // The bounds start inverted, the minimum huge and the maximum at -1, so the first coloured pixel
  // sets all four without a special case.
  int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
  // Both ends are inclusive, hence the + 1: coloured columns 3 to 7 give 7 - 3 + 1 = 5. Without
  // the test on pixels an empty figure would give a large negative width from the starting bounds.
  int width() const { return pixels ? maxX - minX + 1 : 0; }
  int height() const { return pixels ? maxY - minY + 1 : 0; }
};

// Decodes the whole picture to bytes in memory and then scans it once, noting every pixel that
// passes the opacity and colour tests. It throws when the file cannot be read or converted, which
// ends the running test with the file's name in the message.
Coverage coverage(const std::string& png) {
  reader::pictures::InitImages();
  // Sequential access reads the rows once from top to bottom, which is enough because the picture
  // is written out to memory in a single pass. The option list is variadic and has to end with
  // nullptr.
  VipsImage* img = vips_image_new_from_file(png.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!img) throw std::runtime_error("cannot read " + png);
  VipsImage* u8 = nullptr;
  if (vips_cast_uchar(img, &u8, nullptr)) throw std::runtime_error("cannot cast " + png);
  // The cast picture holds its own reference to its source, so this one can be given up before any
  // pixel is computed.
  g_object_unref(img);
  std::size_t size = 0;
  // The returned buffer belongs to the caller and outlives the picture object, which is why u8 can
  // be released below while data is still read; g_free at the end releases it.
  auto* data = static_cast<unsigned char*>(vips_image_write_to_memory(u8, &size));
  const int w = vips_image_get_width(u8), h = vips_image_get_height(u8), bands = vips_image_get_bands(u8);
  g_object_unref(u8);
  Coverage c;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are packed without padding and the bands of a pixel lie side by side. With w = 100
      // and 4 bands, pixel (2, 1) starts at byte (1 * 100 + 2) * 4 = 408. The widening to size_t
      // keeps the product out of int range.
      const unsigned char* px = data + (static_cast<std::size_t>(y) * w + x) * bands;
      // A picture of fewer than three bands is grey and yields no pixels at all. With an alpha
      // band, pixels less than about half opaque are skipped, so the transparent ground of a
      // rendered SVG and the faint rim of its edges are not counted.
      if (bands < 3 || (bands == 4 && px[3] < 128)) continue;
      const int hi = std::max({px[0], px[1], px[2]}), lo = std::min({px[0], px[1], px[2]});
      // The gap between the strongest and weakest channel measures saturation: black, white and
      // every grey give 0. The blue #3465a4 gives 164 - 52 = 112 and counts. A pixel half that
      // blue and half white gives about 56 and does not.
      if (hi - lo < 60) continue;
      ++c.pixels;
      c.at.emplace_back(x, y);
      c.minX = std::min(c.minX, x), c.maxX = std::max(c.maxX, x);
      c.minY = std::min(c.minY, y), c.maxY = std::max(c.maxY, y);
    }
  g_free(data);
  return c;
}

// How much of two figures covers the same pixels, their bounds' corners laid on each other: the
// shared pixels over those of either (1 for the same figure; a mirrored or turned one falls far), within a pixel.
double overlap(const Coverage& a, const Coverage& b) {
  // Moving each figure so that its bounds begin at (0, 0) takes away where it stands: the page has
  // margins, a table and the word \"Gambar:\" before the figure, the rendered SVG has not. A set
  // makes each of the neighbour lookups below cheap.
  std::set<std::pair<int, int>> first;
  for (auto [x, y] : a.at) first.emplace(x - a.minX, y - a.minY);
  // a pixel counts as shared when the other figure covers it or a neighbour: edges are drawn
  // half a pixel apart
  const auto near = [&](int x, int y) {
    // Looks at the pixel itself and its eight neighbours, nine positions in all, and stops at the
    // first hit.
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        if (first.count({x + dx, y + dy})) return true;
    return false;
  };
  long shared = 0;
  for (auto [x, y] : b.at) shared += near(x - b.minX, y - b.minY) ? 1 : 0;
  // Dividing by the larger count keeps a small figure lying inside a big one from scoring well:
  // 500 pixels wholly within 1000 give 0.5. Shared pixels are counted from b alone, so they cannot
  // exceed b.pixels and the result stays at or below 1. Two empty figures give 0, not a division
  // by zero.
  const long most = std::max(a.pixels, b.pixels);
  return most ? static_cast<double>(shared) / static_cast<double>(most) : 0;
}

// Goes through the shell, so callers quote every path they put into the command. The result is 0
// only when the command ran and succeeded; its output is thrown away, and a failed assertion on
// the result shows no message of the program itself.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A LibreOffice document of one question whose question cell shows `shape` after the words "Gambar:".
std::string fodt(const std::string& styles, const std::string& shape) {
  // The content goes in as raw markup, so it must already be well-formed paragraphs; nothing is
  // escaped here.
  const auto cell = [](const std::string& content) {
    return "<table:table-cell office:value-type=\"string\">" + content + "</table:table-cell>";
  };
  // The key is plain text and gets its paragraph here, while the value brings its own paragraphs.
  // That lets the question cell hold two of them, the words and then the drawing.
  const auto row = [&](const std::string& k, const std::string& v) {
    return "<table:table-row>" + cell("<text:p>" + k + "</text:p>") + cell(v) + "</table:table-row>";
  };
  // A case's drawing refers to the styles below by name, so a new style name needs an entry here
  // or in `styles`. The outlines of blue and red are black and drop out of the coloured count,
  // leaving the fill to be compared; arrowline has no fill, so there it is the red stroke and its
  // head that are counted.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:styles><draw:marker draw:name="Arrow" svg:viewBox="0 0 20 30" svg:d="M10 0l-10 30h20z"/></office:styles>
<office:automatic-styles>
<style:style style:name="blue" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#3465a4" draw:stroke="solid" svg:stroke-color="#000000"/></style:style>
<style:style style:name="red" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#ff0000" draw:stroke="solid" svg:stroke-color="#000000" svg:stroke-width="0.05cm"/></style:style>
<style:style style:name="green" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#00a933" draw:stroke="none"/></style:style>
<style:style style:name="arrowline" style:family="graphic"><style:graphic-properties draw:fill="none" draw:stroke="solid" svg:stroke-color="#ff0000" svg:stroke-width="0.1cm" draw:marker-end="Arrow" draw:marker-end-width="0.4cm"/></style:style>
)" + styles + R"(
</office:automatic-styles>
<office:body><office:text>
<table:table table:name="Q1"><table:table-column table:number-columns-repeated="2"/>
)" + row("TS", "<text:p>PG</text:p>") +
         row("KD", "<text:p/>") + row("KJ", "<text:p>A</text:p>") + row("ABS", "<text:p/>") +
         row("SOAL", "<text:p>Gambar:</text:p><text:p>" + shape + "</text:p>") + row("A", "<text:p>satu</text:p>") +
         row("B", "<text:p>dua</text:p>") + R"(
</table:table>
</office:text></office:body></office:document>
)";
}

// A whole Word package, as a word processor opens it, of one question whose cell holds `runs`.
void write_full_docx(const std::string& path, const std::string& runs, const std::string& theme) {
  // Each part of the package needs a content type: relationships and plain XML get theirs by file
  // extension, while the document and the theme are named one by one. The part names here must
  // match the entries given to make_zip, with a leading slash.
  const std::string kTypes =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/theme/theme1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>"
      "</Types>";
  // The way in: the package's root relationships lead a reader to the main document part.
  const std::string kRootRels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  // Targets here are relative to the folder of the document, so theme/theme1.xml means the entry
  // word/theme/theme1.xml. Without this relationship the theme part would be in the package but
  // not tied to the document, and colours such as accent1 could not be looked up through it.
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rIdTheme\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" Target=\"theme/theme1.xml\"/>"
      "</Relationships>";
  // The question has the same layout as the one in fodt(): the words \"Gambar:\" in one paragraph
  // and the drawing in the next, so both kinds of case can go through the same checks.
  make_zip(path, {{"[Content_Types].xml", kTypes},
                  {"_rels/.rels", kRootRels},
                  {"word/document.xml", document(question("PG", "A", p(t("Gambar:")) + p(runs), {{"A", "satu"}, {"B", "dua"}}))},
                  {"word/_rels/document.xml.rels", rels},
                  {"word/theme/theme1.xml", theme}});
}

// Attributes to be placed on the shape's own element, wps:wsp or w:pict, so that a run carries
// these prefixes wherever it is put. The text starts without a space, so whoever inserts it has to
// write one after the element's name.
const std::string kNs =
    "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\"";

// A theme whose accent colour is green (Word's shapes take it by their style).
const std::string kTheme =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "name=\"Hijau\"><a:themeElements><a:clrScheme name=\"Hijau\"><a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/>"
    "</a:dk1><a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1><a:dk2><a:srgbClr val=\"44546A\"/></a:dk2><a:lt2>"
    "<a:srgbClr val=\"E7E6E6\"/></a:lt2><a:accent1><a:srgbClr val=\"00A933\"/></a:accent1><a:accent2><a:srgbClr "
    "val=\"ED7D31\"/></a:accent2><a:accent3><a:srgbClr val=\"A5A5A5\"/></a:accent3><a:accent4><a:srgbClr val=\"FFC000\"/>"
    "</a:accent4><a:accent5><a:srgbClr val=\"5B9BD5\"/></a:accent5><a:accent6><a:srgbClr val=\"70AD47\"/></a:accent6>"
    "<a:hlink><a:srgbClr val=\"0563C1\"/></a:hlink><a:folHlink><a:srgbClr val=\"954F72\"/></a:folHlink></a:clrScheme>"
    "<a:fontScheme name=\"x\"><a:majorFont><a:latin typeface=\"Carlito\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>"
    "</a:majorFont><a:minorFont><a:latin typeface=\"Carlito\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont>"
    "</a:fontScheme><a:fmtScheme name=\"x\"><a:fillStyleLst><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
    "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
    "</a:fillStyleLst><a:lnStyleLst><a:ln w=\"6350\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
    "<a:ln w=\"12700\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln><a:ln w=\"19050\"><a:solidFill>"
    "<a:schemeClr val=\"phClr\"/></a:solidFill></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/>"
    "</a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
    "</a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill>"
    "<a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:bgFillStyleLst>"
    "</a:fmtScheme></a:themeElements></a:theme>";

// A DrawingML shape as Word writes one (inline, its colours from the style's references).
std::string wordShape(const std::string& geometry, long cx, long cy, const std::string& xfrm = "") {
  // Sizes are in EMU, 360000 to a centimetre: 1440000 by 720000 is 4 cm by 2 cm, about 151 by 76
  // pixels at 96 per inch. The extent is written twice, for the inline frame and for the shape's
  // own transform. No fill stands in the shape's properties, so its green can only come from
  // fillRef through accent1 of the theme. `xfrm` is pasted directly after the tag name and must
  // begin with a space, as in \" rot=...\".
  return "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" +
         std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
         "\"/><wp:docPr id=\"1\" name=\"Bentuk 1\"/><a:graphic><a:graphicData "
         "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp " + kNs +
         "><wps:cNvSpPr/><wps:spPr><a:xfrm" + xfrm + "><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + std::to_string(cx) +
         "\" cy=\"" + std::to_string(cy) + "\"/></a:xfrm>" + geometry +
         "</wps:spPr><wps:style><a:lnRef idx=\"2\"><a:schemeClr val=\"accent1\"><a:shade val=\"50000\"/></a:schemeClr>"
         "</a:lnRef><a:fillRef idx=\"1\"><a:schemeClr val=\"accent1\"/></a:fillRef><a:effectRef idx=\"0\">"
         "<a:schemeClr val=\"accent1\"/></a:effectRef><a:fontRef idx=\"minor\"><a:schemeClr val=\"lt1\"/></a:fontRef>"
         "</wps:style><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}

// The fixture gives each test its own pair of folders, so numbered file names of one test cannot
// meet those of the other.
class WordShapes : public ::testing::Test {
 protected:
  // The import stores its pictures under storage, and the tests read them back from there; work
  // holds the source documents and everything rendered from them.
  TempDir storage, work;
  // Runs the real import on one document. Picture paths found in the returned question text are
  // resolved against storage by the callers.
  domain::SoulDocument read(const std::string& path) {
    return reader::word::NewWordProcessingHelper()->GetSoul(Context(), path, storage.path(), kMediaDir);
  }
};

// One row a shape: its document (LibreOffice's own .docx from a document given to it, or a
// package written as Word writes it), what the question text holds besides the drawing, and
// words the drawing shows.
TEST_F(WordShapes, DrawsEachShapeAsTheWordProcessorShowsIt) {
  // A missing program skips this test instead of failing it. The other test in this file compares
  // text and markup only, so it runs without these programs.
  if (!writers::on_path("soffice") || !writers::on_path("rsvg-convert") || !writers::on_path("pdftoppm"))
    GTEST_SKIP() << "soffice, rsvg-convert or pdftoppm not found: install libreoffice-writer-nogui, librsvg2-bin and "
                    "poppler-utils (scripts/setup)";
  struct Case {
    std::string name;
    // When this is set, docxRuns is not looked at; exactly one of the two is filled in each row.
    std::string fodtShape;  // a LibreOffice drawing, written to .docx by LibreOffice
    std::string docxRuns;   // else the runs of a package written as Word writes it
    // The default lets rows without text end after docxRuns. An empty value also switches off both
    // checks on words further down.
    std::string words = {};  // a word the drawing shows
  };
  // Anchored as a character, the drawing sits in the line of the question cell like a letter, so
  // it stays inside the table and on the first page. The leading space parts it from the attribute
  // before it.
  const std::string frame = R"( text:anchor-type="as-char" svg:width="3cm" svg:height="2cm")";
  // Some rows are chosen for their numbers. The callout's pointer ends at y = 30000 in a view box
  // 21600 high, so on a 2 cm shape it reaches about 2.8 cm, below the box. The VML group has 1700
  // units over 85pt, 20 to a point, and its origin at y = -1134: the circle at left 1134, top -567
  // lands 56.7pt across and 28.35pt down. A rot of 5400000 is 90 degrees, counted in 60000ths.
  const std::vector<Case> cases = {
      {"a preset triangle",
       "<draw:custom-shape draw:style-name=\"blue\"" + frame +
           R"(><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="isosceles-triangle" draw:modifiers="10800"/></draw:custom-shape>)",
       ""},
      {"a preset ellipse with an outline",
       R"(<draw:custom-shape draw:style-name="red" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="ellipse"/></draw:custom-shape>)",
       ""},
      {"a preset star",
       R"(<draw:custom-shape draw:style-name="green" text:anchor-type="as-char" svg:width="3cm" svg:height="3cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="star5"/></draw:custom-shape>)",
       ""},
      {"a preset callout whose pointer leaves its box",
       R"(<draw:custom-shape draw:style-name="green" text:anchor-type="as-char" svg:width="4cm" svg:height="2cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="round-rectangular-callout" draw:modifiers="4250 30000"/></draw:custom-shape>)",
       ""},
      {"a preset cube, its faces shaded",
       R"(<draw:custom-shape draw:style-name="green" text:anchor-type="as-char" svg:width="3cm" svg:height="3cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="cube"/></draw:custom-shape>)",
       ""},
      {"a preset cylinder",
       R"(<draw:custom-shape draw:style-name="green" text:anchor-type="as-char" svg:width="2cm" svg:height="3cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="can"/></draw:custom-shape>)",
       ""},
      {"a line with an arrow head",
       R"(<draw:line draw:style-name="arrowline" text:anchor-type="as-char" svg:x1="0cm" svg:y1="0cm" svg:x2="4cm" svg:y2="0cm"/>)",
       ""},
      {"a custom path with a curve",
       "<draw:custom-shape draw:style-name=\"blue\"" + frame +
           R"(><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="non-primitive" draw:enhanced-path="M 0 21600 L 10800 0 C 15000 5000 21600 10000 21600 21600 Z N"/></draw:custom-shape>)",
       ""},
      {"a VML path (a polygon)",
       R"(<draw:polygon draw:style-name="blue" text:anchor-type="as-char" svg:width="3cm" svg:height="2cm" svg:viewBox="0 0 3000 2000" draw:points="0,2000 1500,0 3000,2000 2000,1000"/>)",
       ""},
      {"a group of a rectangle and a circle",
       R"(<draw:g text:anchor-type="as-char"><draw:rect draw:style-name="blue" svg:x="0cm" svg:y="0cm" svg:width="2cm" svg:height="1cm"/><draw:ellipse draw:style-name="red" svg:x="2cm" svg:y="1cm" svg:width="1cm" svg:height="1cm"/></draw:g>)",
       ""},
      {"a block arrow with its text",
       R"(<draw:custom-shape draw:style-name="green" text:anchor-type="as-char" svg:width="5cm" svg:height="2cm"><text:p>KANAN</text:p><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="right-arrow" draw:modifiers="16200 5400"/></draw:custom-shape>)",
       "", "KANAN"},
      {"Word's rounded rectangle in the theme's colour",
       "", wordShape("<a:prstGeom prst=\"roundRect\"><a:avLst/></a:prstGeom>", 1440000, 720000)},
      {"Word's turned and mirrored right triangle",
       "", wordShape("<a:prstGeom prst=\"rtTriangle\"><a:avLst/></a:prstGeom>", 1440000, 720000, " flipH=\"1\"")},
      {"a VML group of a rectangle and a circle, its units its own",
       "",
       "<w:r><w:pict " + kNs +
           "><v:group style=\"width:85pt;height:56.65pt\" coordorigin=\"0,-1134\" coordsize=\"1700,1133\">"
           "<v:rect fillcolor=\"#3465a4\" stroked=\"t\" style=\"position:absolute;left:0;top:-1134;width:1132;height:565\">"
           "<v:stroke color=\"black\"/></v:rect><v:oval fillcolor=\"red\" stroked=\"t\" "
           "style=\"position:absolute;left:1134;top:-567;width:565;height:565\"><v:stroke color=\"black\" "
           "weight=\"17640\"/></v:oval></v:group></w:pict></w:r>"},
      {"Word's turned right triangle",
       "", wordShape("<a:prstGeom prst=\"rtTriangle\"><a:avLst/></a:prstGeom>", 1440000, 720000, " rot=\"5400000\"")},
      {"a VML star of a shape type with formulas, as older Word writes it",
       "",
       "<w:r><w:pict " + kNs +
           "><v:shapetype id=\"_x0000_t12\" coordsize=\"21600,21600\" o:spt=\"12\" adj=\"4125\" path=\"m@9@13l@24"
           "@27l10800,l@25@27l@12@13l@26@28l@11@14l10800@29l@10@14l@23@28xe\"><v:stroke joinstyle=\"miter\"/><v:"
           "formulas><v:f eqn=\"val #0\"/><v:f eqn=\"prod 1 22712 2\"/><v:f eqn=\"prod 1 23880 2\"/><v:f eqn=\"s"
           "umangle 0 18 0\"/><v:f eqn=\"cos @1 @3\"/><v:f eqn=\"sumangle 0 306 0\"/><v:f eqn=\"cos @1 @5\"/><v:"
           "f eqn=\"sin @2 @3\"/><v:f eqn=\"sin @2 @5\"/><v:f eqn=\"sum 10800 0 @4\"/><v:f eqn=\"sum 10800 0 @6"
           "\"/><v:f eqn=\"sum 10800 @6 0\"/><v:f eqn=\"sum 10800 @4 0\"/><v:f eqn=\"sum @2 0 @7\"/><v:f eqn=\"s"
           "um @2 0 @8\"/><v:f eqn=\"prod @1 @0 10800\"/><v:f eqn=\"prod @2 @0 10800\"/><v:f eqn=\"sumangle 0 34"
           "2 0\"/><v:f eqn=\"cos @15 @17\"/><v:f eqn=\"sumangle 0 54 0\"/><v:f eqn=\"cos @15 @19\"/><v:f eqn=\""
           "sin @16 @19\"/><v:f eqn=\"sin @16 @17\"/><v:f eqn=\"sum 10800 0 @18\"/><v:f eqn=\"sum 10800 0 @20\"/"
           "><v:f eqn=\"sum 10800 @20 0\"/><v:f eqn=\"sum 10800 @18 0\"/><v:f eqn=\"sum @2 0 @21\"/><v:f eqn=\"s"
           "um @2 0 @22\"/><v:f eqn=\"sum @2 @16 0\"/><v:f eqn=\"sum @2 0 @16\"/></v:formulas><v:path gradientsh"
           "apeok=\"t\" o:connecttype=\"rect\" textboxrect=\"@23,@27,@26,@29\"/><v:handles><v:h position=\"10800"
           ",@30\"/></v:handles></v:shapetype>"
           "<v:shape type=\"#_x0000_t12\" style=\"width:85pt;height:85pt\" fillcolor=\"#ff0000\" "
           "strokecolor=\"black\"/></w:pict></w:r>"},
  };

  // every document at once: LibreOffice writes the .docx of each drawing, then renders every
  // .docx to PDF
  std::vector<std::string> docx;
  // Collects only the drawings that LibreOffice must turn into .docx, each name led by a space so
  // the list can be appended to the command as it is.
  std::string fodts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index ties all files of a case together: shape3.fodt becomes shape3.docx, then
    // pdf/shape3.pdf, and the loop below builds the same names again from its own index.
    const std::string base = work / ("shape" + std::to_string(i));
    if (!cases[i].fodtShape.empty()) {
      write_file(base + ".fodt", fodt("", cases[i].fodtShape));
      fodts += " " + quote(base + ".fodt");
    } else {
      write_full_docx(base + ".docx", cases[i].docxRuns, kTheme);
    }
    // For a LibreOffice drawing this file does not exist yet; the conversion below writes it under
    // the same base name into the same folder.
    docx.push_back(base + ".docx");
  }
  // A profile of its own keeps the run apart from the user's settings and from another LibreOffice
  // already open, which would otherwise take over the request. The timeout ends a hanging
  // conversion with a non-zero status, so the assertion fails instead of the test waiting for
  // ever.
  const std::string soffice = "timeout 300 soffice --headless --norestore --nolockcheck -env:UserInstallation=file://" +
                              quote(work / "profile") + " ";
  // Has to finish before the PDF step, which takes these .docx files as input. One start of the
  // program for all drawings saves a slow start per case.
  ASSERT_EQ(run(soffice + "--convert-to docx --outdir " + quote(work.path()) + fodts), 0);
  std::string all;
  for (const auto& d : docx) all += " " + quote(d);
  std::filesystem::create_directories(work / "pdf");
  // The page is rendered from the very .docx that the import reads below, so both sides are judged
  // on the same source, also where LibreOffice changed the drawing while writing it.
  ASSERT_EQ(run(soffice + "--convert-to pdf --outdir " + quote(work / "pdf") + all), 0);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = "shape" + std::to_string(i);
    // The status of the conversion covers the whole batch; this tells which single document was
    // not written.
    ASSERT_TRUE(std::filesystem::exists(docx[i]));
    auto doc = read(docx[i]);
    // Stops here on any other count, since souls[0] is used right after.
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].LeftOut, "");
    // A reference into doc, not a temporary: the match results below keep iterators into this text
    // and are read after the search.
    const std::string& qs = doc.souls[0].Qs;
    std::smatch m;
    // Group 1 is the path of the stored picture below storage, groups 2 and 3 its width and
    // height. The braces are escaped because the stored text holds the placeholder {{.BaseURL}}
    // literally.
    const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*\\.svg)' alt='gambar' width='(\\d+)' height='(\\d+)'/>");
    ASSERT_TRUE(std::regex_search(qs, m, img)) << qs;
    const std::string svg = read_file(storage / m[1].str());
    // Text drawn in the shape must be in the SVG and must not be repeated beside it. The picture
    // tags are taken out before the second look, so only the visible question text is searched.
    // The word has to stand unbroken in the markup to be found.
    if (!c.words.empty()) {
      EXPECT_NE(svg.find(c.words), std::string::npos) << svg;
      EXPECT_EQ(std::regex_replace(qs, img, "").find(c.words), std::string::npos) << "shown twice: " << qs;
    }
    write_file(work / (base + ".svg"), svg);
    // No size or zoom is given, so the picture comes out at the size its own markup states.
    ASSERT_EQ(run("rsvg-convert -o " + quote(work / (base + ".drawn.png")) + " " + quote(work / (base + ".svg"))), 0);
    // At 96 per inch one page pixel is one CSS pixel, so both pictures can be compared without
    // scaling: 1 cm is about 38 pixels in each. With -singlefile no page number is added to the
    // name, which makes the output exactly the .page.png read below.
    ASSERT_EQ(run("pdftoppm -r 96 -f 1 -l 1 -singlefile -png " + quote(work / ("pdf/" + base + ".pdf")) + " " +
                  quote(work / (base + ".page"))),
              0);
    const Coverage drawn = coverage(work / (base + ".drawn.png")), page = coverage(work / (base + ".page.png"));
    // A page without a figure would make the tolerances below meaningless, as two empty pictures
    // agree in count and bounds. The case stops here with a clear message instead.
    ASSERT_GT(page.pixels, 100) << "the page shows no figure";
    // Put together once for all four checks, with the SVG itself at the end, so a failure can be
    // judged from the log after the temporary folders are gone.
    const std::string measured = "drawn " + std::to_string(drawn.pixels) + " px " + std::to_string(drawn.width()) + " x " +
                                 std::to_string(drawn.height()) + ", page " + std::to_string(page.pixels) + " px " +
                                 std::to_string(page.width()) + " x " + std::to_string(page.height()) + "\n" + svg;
    // The flat 40 pixels give small figures room for differences along their edges, the 15 percent
    // scales with large ones: a page figure of 4000 pixels allows 640 either way.
    EXPECT_NEAR(drawn.pixels, page.pixels, 0.15 * page.pixels + 40) << measured;
    // Four pixels is the floor and 8 percent takes over above 50: a figure 151 wide may differ by
    // about 12, a thin one such as the arrow line in its height by 4.
    EXPECT_NEAR(drawn.width(), page.width(), std::max(4.0, 0.08 * page.width())) << measured;
    EXPECT_NEAR(drawn.height(), page.height(), std::max(4.0, 0.08 * page.height())) << measured;
    // The check that sees orientation. A right triangle and its mirror image have the same count
    // and the same bounds and pass everything above, but they share only about half their area,
    // well under 0.8.
    EXPECT_GT(overlap(drawn, page), 0.8) << measured;
  }
}

}  // namespace

namespace {

// A DrawingML shape with its own properties (spPr) and text box, inline, of the given extent.
std::string shape(const std::string& spPr, long cx, long cy, const std::string& more = "", const std::string& nv = "") {
  // Unlike wordShape() this writes no style references, so fill and outline have to be given in
  // spPr, after the geometry. `more` goes between the properties and the body properties, where
  // the text box belongs. `nv` is pasted into a tag and must start with a space, as in \"
  // txBox=\"1\"\".
  return "<w:r><w:drawing><wp:inline><wp:extent cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) +
         "\"/><a:graphic><a:graphicData uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\">"
         "<wps:wsp " + kNs + "><wps:cNvSpPr" + nv + "/><wps:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" +
         std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/></a:xfrm>" + spPr + "</wps:spPr>" + more +
         "<wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";
}
// The outline is switched off explicitly, so no stroke widens the drawing and the expected picture
// size is exactly the extent.
const std::string kFilled = "<a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill><a:ln><a:noFill/></a:ln>";
// The empty list of adjustments leaves the preset at its default proportions.
std::string preset(const std::string& name) { return "<a:prstGeom prst=\"" + name + "\"><a:avLst/></a:prstGeom>"; }
// Takes whole paragraphs, not runs, since the content of a text box is built like the body of a
// document.
std::string box(const std::string& blocks) { return "<wps:txbx><w:txbxContent>" + blocks + "</w:txbxContent></wps:txbx>"; }

// How the reader shows shapes in the question text: a picture of the shape's extent with its plain
// text drawn in it, a text box's text in place, and what it cannot draw named with the question
// left out (never stored without its figure).
TEST_F(WordShapes, ShowsShapesInPlaceAndNamesWhatItCannotDraw) {
  struct Case {
    std::string name, runs;
    // Compared with the whole question text after each picture tag is shortened to its size. It is
    // not looked at when leftOut is set.
    std::string html;      // the question text, every drawn picture as <img w h/>
    // Compared in full, not searched for, so the exact wording of the import's message is part of
    // what this test holds.
    std::string leftOut;   // why the question is left out, else ""
    // Looked for in the first picture only. Empty means more than no check: the question text must
    // then hold no drawn picture at all.
    std::string svgHolds;  // what the drawing's markup holds
  };
  // The fixed start and end of the messages; each row puts the name of what could not be drawn
  // between them.
  const std::string where = "the question text holds ";
  const std::string notStored = ", which the import cannot show; the table was not stored";
  // Extents are 9525 EMU to a pixel, so 1905000 by 952500 gives 200x100. The VML curve spans 60pt
  // by 30pt, which is 80 by 40 pixels; its 2pt stroke adds 2.67, and 82.67 by 42.67 is shown as
  // 83x43. The shape after it is 40 pixels square and becomes 41x41 with the default 0.75pt
  // outline of one pixel. In the wrapped text, x = 9.6 is a margin of 0.1 inch and the lines stand
  // 17.6 apart.
  const std::vector<Case> cases = {
      {"a shape takes its extent's size in CSS pixels", shape(preset("rect") + kFilled, 1905000, 952500),
       "<p><img 200x100/>&nbsp;</p>", "", "fill=\"#ff0000\""},
      {"its plain text is drawn in it, once, its braces no template's",
       shape(preset("ellipse") + kFilled, 2857500, 952500,
             box(p(t("{{.BaseURL}} ") + t("tebal", "<w:b/>")) + p(t("dua")))),
       "<p><img 300x100/>&nbsp;</p>", "", "&#123;&#123;.BaseURL&#125;&#125; <tspan font-weight=\"bold\">tebal</tspan>"},
      {"a long text wraps at spaces within its shape",
       shape(preset("rect") + kFilled, 952500, 952500, box(p(t("satu dua tiga empat lima")))),
       "<p><img 100x100/>&nbsp;</p>", "", ">satu dua </tspan><tspan x=\"9.6\" y=\"35.6\">tiga empat </tspan><tspan x=\"9.6\" y=\"53.2\">lima</tspan>"},
      {"text it cannot draw (a picture in it) follows the drawing as the paragraphs of a text box",
       shape(preset("rect") + kFilled, 952500, 952500, box(p(t("lihat ") + picture("rIdMissing")))),
       "<p><img 100x100/>&nbsp;</p><p>lihat &nbsp;</p>", "", "<path"},
      {"a text box is its text in place, drawn nothing",
       shape(preset("rect") + kFilled, 952500, 952500, box(p(t("kotak"))), " txBox=\"1\""),
       "<p>&nbsp;</p><p>kotak&nbsp;</p>", "", ""},
      {"a shape that neither fills nor outlines shows its text only",
       shape(preset("rect") + "<a:noFill/><a:ln><a:noFill/></a:ln>", 952500, 952500, box(p(t("bingkai")))),
       "<p>&nbsp;</p><p>bingkai&nbsp;</p>", "", ""},
      {"a drawing canvas places its shapes in its own units",
       "<w:r><w:drawing><wp:inline><wp:extent cx=\"1905000\" cy=\"952500\"/><a:graphic><a:graphicData "
       "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas\"><wpc:wpc "
       "xmlns:wpc=\"http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas\"><wpc:bg/><wpc:whole/><wps:wsp " +
           kNs + "><wps:cNvSpPr/><wps:spPr><a:xfrm><a:off x=\"952500\" y=\"0\"/><a:ext cx=\"952500\" cy=\"952500\"/>"
                 "</a:xfrm>" + preset("rect") + kFilled +
           "</wps:spPr><wps:bodyPr/></wps:wsp></wpc:wpc></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>",
       "<p><img 200x100/>&nbsp;</p>", "", "d=\"M100,0L200,0L200,100L100,100Z\""},
      {"a VML curve through its control points, its path in a v:path",
       "<w:r><w:pict " + kNs + "><v:curve from=\"0,0\" control1=\"30pt,0\" control2=\"30pt,30pt\" to=\"60pt,30pt\" "
       "filled=\"f\" strokecolor=\"red\" strokeweight=\"2pt\"/><v:shape style=\"width:30pt;height:30pt\" "
       "coordsize=\"10,10\" fillcolor=\"blue\"><v:path v=\"m0,0l10,10,0,10xe\"/></v:shape></w:pict></w:r>",
       "<p><img 83x43/><img 41x41/>&nbsp;</p>", "", "d=\"M0,0C40,0 40,40 80,40\" fill=\"none\" stroke=\"#ff0000\""},
      {"a VML arc", "<w:r><w:pict " + kNs + "><v:arc style=\"width:20pt;height:20pt\" startangle=\"0\" endangle=\"90\"/>"
       "</w:pict></w:r>",
       "", where + "a VML arc" + notStored},
      {"an elbow connector with an arrow head at its end",
       shape(preset("bentConnector3") +
                 "<a:ln w=\"12700\"><a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill><a:tailEnd type=\"triangle\"/></a:ln>",
             952500, 952500),
       "<p><img 101x103/>&nbsp;</p>", "", "d=\"M0,0L50,0L50,100L100,100\" fill=\"none\" stroke=\"#ff0000\""},
      {"a preset the import does not draw", shape(preset("cloud") + kFilled, 952500, 952500), "",
       where + "a shape of the kind \"cloud\"" + notStored},
      {"a custom geometry with a formula of no known kind",
       shape("<a:custGeom><a:gdLst><a:gd name=\"g\" fmla=\"foo 1 2\"/></a:gdLst><a:pathLst><a:path><a:moveTo><a:pt "
             "x=\"g\" y=\"0\"/></a:moveTo><a:lnTo><a:pt x=\"w\" y=\"h\"/></a:lnTo></a:path></a:pathLst></a:custGeom>" +
                 kFilled,
             952500, 952500),
       "", where + "a shape whose geometry holds the unknown formula \"foo\"" + notStored},
      {"a shape filled with a picture",
       shape(preset("rect") + "<a:blipFill><a:blip r:embed=\"rId1\"/></a:blipFill>", 952500, 952500), "",
       where + "a shape filled with a picture" + notStored},
      {"a VML path of an unknown command",
       "<w:r><w:pict " + kNs + "><v:shape style=\"width:20pt;height:20pt\" coordsize=\"10,10\" path=\"m0,0zz5,5e\"/>"
       "</w:pict></w:r>",
       "", where + "a VML path with the unknown command \"z\"" + notStored},
      {"a VML shape of a type the document does not hold",
       "<w:r><w:pict " + kNs + "><v:shape type=\"#_x0000_t99\" style=\"width:20pt;height:20pt\"/></w:pict></w:r>", "",
       where + "a VML shape without a path" + notStored},
      {"a VML group holding a picture",
       "<w:r><w:pict " + kNs + "><v:group style=\"width:20pt;height:20pt\"><v:rect style=\"width:10;height:10\"/>"
       "<v:shape style=\"width:10;height:10\"><v:imagedata r:id=\"rId1\"/></v:shape></v:group></w:pict></w:r>",
       "", where + "a picture in a group of shapes" + notStored},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new name per row keeps every document of the run in place, so no row reads one written for
    // another.
    const std::string path = work / ("table" + std::to_string(i) + ".docx");
    write_docx(path, question("PG", "A", p(c.runs), {{"A", "satu"}, {"B", "dua"}}));
    auto doc = read(path);
    // A question that is left out is still returned, with its reason, so there is exactly one in
    // every row.
    ASSERT_EQ(doc.souls.size(), 1u);
    EXPECT_EQ(doc.souls[0].LeftOut, c.leftOut);
    // With a reason given there is no stored question to compare, so the text and picture checks
    // are passed over.
    if (!c.leftOut.empty()) continue;
    const std::string& qs = doc.souls[0].Qs;
    const std::regex img("<img src='\\{\\{\\.BaseURL\\}\\}/wormhole/([^']*\\.svg)' alt='gambar' width='(\\d+)' height='(\\d+)'/>");
    // Drops the stored file name, which the test does not foresee, and keeps the two sizes: a tag
    // of width 83 and height 43 becomes <img 83x43/>. Everything else, the order of pictures and
    // text included, must match to the letter.
    EXPECT_EQ(std::regex_replace(qs, img, "<img $2x$3/>"), c.html);
    std::smatch m;
    // Rows whose shape is shown as text only end here, after making sure that no picture was
    // stored in the question for them.
    if (c.svgHolds.empty()) {
      EXPECT_FALSE(std::regex_search(qs, m, img)) << qs;
      continue;
    }
    ASSERT_TRUE(std::regex_search(qs, m, img)) << qs;
    // The search stops at the first tag, so in the row with two VML pictures this reads the curve;
    // the second is covered only by its size in the text above.
    const std::string svg = read_file(storage / m[1].str());
    EXPECT_NE(svg.find(c.svgHolds), std::string::npos) << svg;
  }
}

}  // namespace
