/*
 * Builds small xlsx packages from XML strings, reads them back and compares the resulting rows, or
 * the error, with what is expected. The helpers stack up: sheet_xml and workbook_xml wrap
 * fragments, package joins them into named parts, and write_zip puts the parts into a file inside
 * a TempDir that goes away with the test. Further inputs are a stored LibreOffice workbook and one
 * made with the project's own Writer. The last two tests turn to the limits a caller can set on
 * how much a file may make the reader unpack, build or hold.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "domain/document_bounds.hpp"
#include "reader/xlsx/import_sheet.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

namespace fs = std::filesystem;
using cbt::util::xlsx::Error;
using cbt::reader::xlsx::Reader;
using cbt::reader::xlsx::ReadLimits;
using cbt::reader::xlsx::read_sheet;
using cbt::util::xlsx::Rows;

std::string fixture(const char* name) { return std::string(CBT_SOURCE_DIR) + "/tests/fixtures/xlsx/" + name; }

// Gives each test its own directory and removes it with its contents on destruction. Tests declare
// it first, so it is destroyed after the readers and streams that use its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "xlsx-read-XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, so the template has to be a
    // mutable string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A package with the given parts, in order.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  // The ASSERTs below return from this helper alone; after a failure here the calling test still
  // goes on.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : parts) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it as late as
    // zip_close. The strings in parts must therefore stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is written to disk here, so a failure to write shows up at this point and not
  // while parts are added.
  ASSERT_EQ(zip_close(za), 0);
}

// Two attributes ready to paste into a root element: the default namespace and the r prefix used
// by r:id. The tests for strict and foreign namespaces search for these exact URLs and replace
// them, so they must change together.
const char* kNs = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                  R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// pr goes in front of the sheets because the schema puts workbookPr there; the tests use it to
// switch on the 1904 date system.
std::string workbook_xml(const std::string& sheets, const std::string& pr = "") {
  return std::string("<workbook ") + kNs + ">" + pr + "<sheets>" + sheets + "</sheets></workbook>";
}

std::string rels_xml(const std::string& rels) {
  return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + rels +
         "</Relationships>";
}

// type is just the last word of the relationship URL, such as "worksheet" or "styles". Nothing is
// escaped, so arguments must already be valid inside an XML attribute.
std::string rel(const char* id, const char* type, const char* target) {
  return std::string(R"(<Relationship Id=")") + id +
         R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" + type + R"(" Target=")" +
         target + R"("/>)";
}

std::string sheet_xml(const std::string& data) {
  return std::string("<worksheet ") + kNs + "><sheetData>" + data + "</sheetData></worksheet>";
}

// A one-sheet package whose sheet "Sheet1" holds `data`, with optional shared strings and styles.
std::vector<std::pair<std::string, std::string>> package(const std::string& data, const std::string& sst = "",
                                                         const std::string& styles = "", const std::string& pr = "") {
  // The relationships name a string table and a style part even when neither is added below, so a
  // package without them has dangling targets that the reader must cope with. There is no
  // _rels/.rels either, which leaves the reader to find the workbook at xl/workbook.xml.
  std::vector<std::pair<std::string, std::string>> parts{
      {"xl/workbook.xml", workbook_xml(R"(<sheet name="Sheet1" sheetId="1" r:id="rId1"/>)", pr)},
      {"xl/_rels/workbook.xml.rels",
       rels_xml(rel("rId1", "worksheet", "worksheets/sheet1.xml") + rel("rId2", "sharedStrings", "sharedStrings.xml") +
                rel("rId3", "styles", "styles.xml"))},
      {"xl/worksheets/sheet1.xml", sheet_xml(data)}};
  if (!sst.empty()) parts.emplace_back("xl/sharedStrings.xml", std::string("<sst ") + kNs + ">" + sst + "</sst>");
  if (!styles.empty()) parts.emplace_back("xl/styles.xml", std::string("<styleSheet ") + kNs + ">" + styles + "</styleSheet>");
  return parts;
}

TEST(XlsxReader, WorkbookSavedByLibreOffice) {
  // Made once with LibreOffice Calc from libreoffice.fods beside it. "Sheet1" is the second sheet;
  // the boolean is stored by Calc as the number 1 in General format.
  Rows rows = read_sheet(fixture("libreoffice.xlsx"));
  // Blanks around and inside a text are kept, rows without values stay as empty rows so that later
  // ones keep their position, and "far" is preceded by empty cells up to its column.
  Rows want{{"kind", "value"},
            {"text", " Budi  Santoso "},
            {"sum", "0.3"},
            {"integer", "42"},
            {"fixed", "1234.50"},
            {"thousands", "1,235"},
            {"percent", "25%"},
            {"padded", "000123"},
            {"date", "15/07/2024"},
            {"bool", "1"},
            {"rich", "abcdef"},
            {},
            {"gap", "", "", "far"},
            {"formula", "ab"},
            {"lines", "one\ntwo"},
            {}};
  EXPECT_EQ(rows, want);
  Reader r(fixture("libreoffice.xlsx"));
  EXPECT_EQ(r.sheet_names(), (std::vector<std::string>{"Data", "Sheet1"}));
  // read_sheet picked "Sheet1" by default although it comes second; here the other sheet is asked
  // for by name.
  EXPECT_EQ(r.rows("Data"), (Rows{{"not this sheet"}}));
}

TEST(XlsxReader, CellKindsAndStringItems) {
  TempDir dir;
  std::string path = dir.file("kinds.xlsx");
  // Runs of rich text are joined and the phonetic text in rPh is left out. _x000D_ stands for a
  // carriage return, while _x005F_ is an escaped underscore, so the third item reads as a, CR, b
  // and then a literal _x000D_.
  std::string sst =
      R"(<si><t>plain</t></si>)"
      R"(<si><r><rPr><b/></rPr><t>ri</t></r><r><t xml:space="preserve">ch </t></r><rPh sb="0" eb="1"><t>IGNORED</t></rPh></si>)"
      R"(<si><t>a_x000D_b_x005F_x000D_</t></si>)"
      R"(<si><t><![CDATA[x<y]]>&amp;z</t></si>)";
  // A cell's s attribute is an index into cellXfs: 0 is General, 1 the custom 000000, 2 built-in
  // format 14. The cell with s="7" points past the three entries and shows as General.
  std::string styles =
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="000000"/></numFmts>)"
      R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/></cellXfs>)";
  // Row 1 has no r (so it is row 1), row 3 follows a missing row 2; cells without r follow the
  // previous one.
  std::string data =
      R"(<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c><c r="D1" t="s"><v>2</v></c></row>)"
      R"(<row r="3"><c r="A3" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>)"
      R"(<c t="str"><f>A1&amp;"!"</f><v>plain!</v></c><c t="b"><v>1</v></c><c t="b"><v>0</v></c>)"
      R"(<c t="e"><f>1/0</f><v>#DIV/0!</v></c><c t="n"><v>0.30000000000000004</v></c>)"
      R"(<c s="1"><v>123</v></c><c s="2"><v>45488</v></c><c s="7"><v>2.5</v></c><c t="s"><v>3</v></c></row>)"
      R"(<row r="4"><c r="A4"><f>B9</f></c><c r="C4" s="1"/></row>)"
      R"(<row r="5"><c r="B5" s="1"/></row>)";
  write_zip(path, package(data, sst, styles));
  // In the first row D1 follows the unnamed cells A1 and B1, which leaves C1 empty. In the third
  // row only A3 carries a reference; the nine cells after it count on to J3.
  Rows want{{"plain", "rich ", "", "a\rb_x000D_"},
            {},
            {"inline", "plain!", "TRUE", "FALSE", "#DIV/0!", "0.3", "000123", "07-15-24", "2.5", "x<y&z"},
            {""},  // a formula without a cached value still counts; the formatted C4 does not
            {}};   // formatting only
  EXPECT_EQ(read_sheet(path), want);
}

// A date cell of type "d" (SheetJS with cellDates, exceljs) holds an ISO 8601 text: it shows
// through its number format, a date format showing the calendar date itself, also before the
// workbook's first serial day and in a 1904 workbook; a time alone shows as its time, on the
// workbook's day zero; a text that is no date stays as written. LibreOffice shows the same.
TEST(XlsxReader, DateCellsShowThroughTheirFormat) {
  TempDir dir;
  std::string path = dir.file("dates.xlsx");
  // Styles 1 to 4 show a date, a date with time (id 22), a time (id 20) and a custom date with
  // time; style 0 is General and shows the bare serial number.
  std::string styles =
      R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="dd/mm/yyyy"/>)"
      R"(<numFmt numFmtId="165" formatCode="dd/mm/yyyy hh:mm"/></numFmts>)"
      R"(<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="22"/><xf numFmtId="20"/>)"
      R"(<xf numFmtId="165"/></cellXfs>)";
  std::string data =
      R"(<row r="1"><c r="A1" t="d" s="1"><v>2008-01-02T00:00:00.000Z</v></c>)"
      R"(<c r="B1" t="d" s="2"><v>2024-07-15T18:30:00</v></c>)"
      R"(<c r="C1" t="d"><v>2024-07-15</v></c>)"
      R"(<c r="D1" t="d" s="1"><v>not a date</v></c></row>)"
      // before the first serial day
      R"(<row r="2"><c r="A2" t="d" s="1"><v>1850-05-01</v></c>)"
      R"(<c r="B2" t="d" s="3"><v>1899-12-30T10:30</v></c>)"
      R"(<c r="C2" t="d" s="3"><v>10:30:00</v></c>)"
      R"(<c r="D2" t="d" s="4"><v>10:30</v></c>)"
      R"(<c r="E2" t="d"><v>1850-05-01</v></c>)"
      R"(<c r="F2" t="d" s="1"><v>1900-02-28</v></c>)"
      R"(<c r="G2" t="d" s="4"><v>1899-12-31T23:59:59.6</v></c></row>)";
  write_zip(path, package(data, "", styles));
  // G2 is 0.4 seconds short of midnight. Its format shows minutes, so the time rounds up and the
  // date must move along with it, from 31 December 1899 to 1 January 1900.
  EXPECT_EQ(read_sheet(path), (Rows{{"02/01/2008", "7/15/24 18:30", "45488", "not a date"},
                                    {"01/05/1850", "10:30", "10:30", "30/12/1899 10:30", "-18140", "28/02/1900",
                                     "01/01/1900 00:00"}}));

  std::string path1904 = dir.file("dates1904.xlsx");
  write_zip(path1904, package(R"(<row r="1"><c r="A1" t="d" s="1"><v>2008-01-02</v></c>)"
                              R"(<c r="B1" t="d" s="1"><v>1903-06-01</v></c>)"
                              R"(<c r="C1" t="d" s="4"><v>1903-06-01T10:30</v></c>)"
                              R"(<c r="D1" t="d" s="4"><v>10:30</v></c>)"
                              R"(<c r="E1" t="d"><v>1903-06-01</v></c></row>)",
                              "", styles, R"(<workbookPr date1904="1"/>)"));
  // The same time alone, 10:30, now falls on 1 January 1904, and dates in 1903 still show as dates
  // although their serial numbers are negative.
  EXPECT_EQ(read_sheet(path1904),
            (Rows{{"02/01/2008", "01/06/1903", "01/06/1903 10:30", "01/01/1904 10:30", "-214"}}));
}

TEST(XlsxReader, ResolvesSheetThroughRelationships) {
  TempDir dir;
  std::string path = dir.file("rels.xlsx");
  // Absolute target, sheet not first, the name matched ignoring case, the 1904 date system.
  write_zip(path, {{"_rels/.rels", rels_xml(rel("rId1", "officeDocument", "/book/main.xml"))},
                   {"book/main.xml", workbook_xml(R"(<sheet name="Other" sheetId="1" r:id="rA"/>)"
                                                  R"(<sheet name="sheet1" sheetId="2" r:id="rB"/>)",
                                                  R"(<workbookPr date1904="1"/>)")},
                   {"book/_rels/main.xml.rels", rels_xml(rel("rA", "worksheet", "/book/s/a.xml") +
                                                         rel("rB", "worksheet", "/book/s/../s/b.xml") +
                                                         rel("rS", "styles", "st.xml"))},
                   {"book/st.xml", std::string("<styleSheet ") + kNs +
                                       R"(><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
                   {"book/s/a.xml", sheet_xml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>A</t></is></c></row>)")},
                   {"book/s/b.xml", sheet_xml(R"(<row r="2"><c r="B2" s="1"><v>0</v></c></row>)")}});
  // The path runs from _rels/.rels to book/main.xml, then through the rels file beside that to rB,
  // whose ".." must be resolved to reach book/s/b.xml. "st.xml" is relative and is looked up in
  // book/. Serial 0 in format 14 then gives 01-01-04, under an empty row for the missing row 1.
  EXPECT_EQ(read_sheet(path), (Rows{{}, {"", "01-01-04"}}));
}

// A workbook in ISO 29500's strict namespaces (Excel's "Strict Open XML Spreadsheet") holds the
// same elements and reads as its transitional twin.
TEST(XlsxReader, StrictWorkbookReadsAsTransitional) {
  TempDir dir;
  auto parts = package(R"(<row><c t="s"><v>0</v></c><c s="1"><v>2</v></c></row>)", "<si><t>kode</t></si>",
                       R"(<numFmts><numFmt numFmtId="164" formatCode="[=1]&quot;L&quot;;[=2]&quot;P&quot;;General"/>)"
                       R"(</numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs>)");
  // Swaps both namespaces in every part, the relationship types included, since rel() builds them
  // on the same URL. Searching again from the start ends because neither new URL contains the old
  // one.
  for (auto& [name, data] : parts)
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"http://schemas.openxmlformats.org/spreadsheetml/2006/main",
                                              "http://purl.oclc.org/ooxml/spreadsheetml/main"},
          {"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
           "http://purl.oclc.org/ooxml/officeDocument/relationships"}})
      for (std::size_t at; (at = data.find(from)) != std::string::npos;) data.replace(at, from.size(), to);
  const std::string path = dir.file("strict.xlsx");
  write_zip(path, parts);
  // The value 2 meets the condition [=2] and shows as P, so the styles as well as the strings were
  // found under the strict names.
  EXPECT_EQ(read_sheet(path), (Rows{{"kode", "P"}}));
}

TEST(XlsxReader, DamagedOrForeignFilesFailClearly) {
  TempDir dir;
  std::string text = dir.file("notes.xlsx");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the reader opens it.
  std::ofstream(text) << "name,email\nBudi,budi@example.com\n";
  std::string truncated = dir.file("truncated.xlsx");
  {
    std::ifstream in(fixture("libreoffice.xlsx"), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // A zip keeps its directory at the end, so half a file fails on opening and not part-way
    // through a sheet.
    std::ofstream(truncated, std::ios::binary) << all.substr(0, all.size() / 2);
  }
  std::string plain_zip = dir.file("plain.zip");
  write_zip(plain_zip, {{"readme.txt", "hello"}});
  std::string bad_xml = dir.file("badxml.xlsx");
  // The c element is never closed, so the part is damaged while the zip around it is intact.
  write_zip(bad_xml, package("<row><c><v>1</v></row>"));
  std::string bad_ref = dir.file("badref.xlsx");
  write_zip(bad_ref, package(R"(<row r="1"><c r="1A"><v>1</v></c></row>)"));
  // A shared string the table does not hold is no empty cell: the workbook is refused by its cell.
  std::string no_string = dir.file("nostring.xlsx");
  // Indexes count from zero: with one string in the table, index 1 is the first that does not
  // exist.
  write_zip(no_string, package(R"(<row r="2"><c r="C2" t="s"><v>1</v></c></row>)", "<si><t>only</t></si>"));
  std::string no_table = dir.file("notable.xlsx");
  write_zip(no_table, package(R"(<row><c t="s"><v>0</v></c></row>)"));
  std::string no_number = dir.file("nonumber.xlsx");
  write_zip(no_number, package(R"(<row><c r="B1" t="s"><v>x1</v></c></row>)", "<si><t>only</t></si>"));
  // Parts in a namespace the reader does not read (Excel 2007's beta, none at all) are refused by
  // name, never read in part.
  auto in_namespace = [&](const std::string& name, const std::string& ns, const std::string& part) {
    // Starts from a readable workbook and changes the namespace of one part, so that part alone
    // can cause the refusal. 57 is the length of the URL being replaced and must follow it if it
    // changes.
    auto parts = package(R"(<row><c t="s"><v>0</v></c></row>)", "<si><t>kode</t></si>");
    for (auto& [n, data] : parts)
      if (n == part) data.replace(data.find("http://schemas.openxmlformats.org/spreadsheetml/2006/main"), 57, ns);
    std::string path = dir.file(name);
    write_zip(path, parts);
    return path;
  };
  const std::string beta = in_namespace("beta.xlsx", "http://schemas.microsoft.com/office/excel/2006/2", "xl/workbook.xml");
  const std::string beta_strings =
      in_namespace("betasst.xlsx", "http://schemas.microsoft.com/office/excel/2006/2", "xl/sharedStrings.xml");
  const std::string other = in_namespace("other.xlsx", "urn:example:sheet", "xl/worksheets/sheet1.xml");

  // message is searched for within the error text, so an entry may quote just the part that
  // matters; those starting with "xlsx:" also pin the prefix.
  struct Case {
    std::string path;
    const char* message;
  };
  for (const auto& c :
       {Case{text, "not an xlsx workbook"}, Case{truncated, "not an xlsx workbook"},
        Case{plain_zip, "no workbook part"}, Case{dir.file("missing.xlsx"), "cannot open"},
        Case{bad_xml, "not valid XML"}, Case{bad_ref, "invalid cell reference"},
        Case{no_string, "xlsx: sheet Sheet1, cell C2 names shared string \"1\", which the workbook's 1 shared strings do not hold"},
        Case{no_table, "cell A1 names shared string \"0\", which the workbook's 0 shared strings do not hold"},
        Case{no_number, "cell B1 names shared string \"x1\""},
        Case{beta, "xlsx: the workbook was saved by a beta of Excel 2007 (part xl/workbook.xml is in the namespace "
                   "http://schemas.microsoft.com/office/excel/2006/2), which this reader does not read"},
        Case{beta_strings, "part xl/sharedStrings.xml is in the namespace http://schemas.microsoft.com/office/excel/2006/2"},
        Case{other, "xlsx: the file is not an xlsx workbook: part xl/worksheets/sheet1.xml is in the namespace "
                    "urn:example:sheet, not SpreadsheetML's"}}) {
    // Reading without an error counts as a failure too; otherwise a file that was accepted would
    // pass unnoticed.
    try {
      read_sheet(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.path << ": " << e.what();
    }
  }

  Reader r(fixture("libreoffice.xlsx"));
  // EXPECT_THROW checks the type but not the text, so the inner catch compares the message and
  // throws the same error on.
  EXPECT_THROW(
      {
        try {
          r.rows("Sheet2");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "xlsx: sheet Sheet2 does not exist");
          throw;
        }
      },
      Error);
  // A closed reader must answer with the reader's own error, even though the same file was
  // readable before.
  r.close();
  EXPECT_THROW(r.rows(), Error);
}

TEST(XlsxReader, CapsWhatAnUploadMakesItReadOrBuild) {
  TempDir dir;
  std::string path = dir.file("big.xlsx");
  // A small file whose parts decompress far beyond it, and one far-right cell per row.
  std::string rows;
  // Each row holds one cell in the last column, so 40 real cells stretch to 40 x 16384 = 655,360
  // once the rows are filled up from the left.
  for (int i = 1; i <= 40; ++i) rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"XFD" + std::to_string(i) + "\"><v>1</v></c></row>";
  write_zip(path, package(rows));
  // Keeps the premise true: the file itself is small, so the refusals below come from what it
  // unpacks or grows to.
  ASSERT_LT(fs::file_size(path), 64u << 10);
  ReadLimits small_part;
  // The sheet part takes some 40 bytes for each of its 40 rows, about 1.7 KB in all, and so
  // exceeds 1024 once unpacked.
  small_part.max_part_bytes = 1024;
  EXPECT_THROW(read_sheet(path, "Sheet1", small_part), Error);
  ReadLimits few_cells;
  // The limit counts the filled-up cells: 655,360 is over 500,000, though the file names just 40.
  few_cells.max_cells = 500000;
  EXPECT_THROW(read_sheet(path, "Sheet1", few_cells), Error);
  // The same file reads in full under the default limits, which shows that the refusals came from
  // the limits and not from the file.
  Rows all = read_sheet(path);
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all[39].size(), 16384u);
  EXPECT_EQ(all[39].back(), "1");

  // The elements of a part are counted before its tree is built; one shared string shown by many
  // cells is bounded against the size of what was read.
  ReadLimits few_elements;
  // Three elements a row (row, c and v) make 120 over 40 rows, above the 100 allowed.
  few_elements.max_elements = 100;
  EXPECT_THROW(read_sheet(path, "Sheet1", few_elements), Error);
  ReadLimits few_attributes;
  // Two r attributes a row make 80, above the 60 allowed.
  few_attributes.max_attributes = 60;
  EXPECT_THROW(read_sheet(path, "Sheet1", few_attributes), Error);
  const std::string wide = dir.file("shared.xlsx");
  std::string cells;
  for (int i = 1; i <= 2000; ++i) cells += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>0</v></c></row>";
  write_zip(wide, package(cells, "<si><t>" + std::string(4000, 'w') + "</t></si>"));
  // 2000 cells showing 4000 characters make 8,000,000, while the parts read come to some 100 KB.
  // That is beyond the floor of 1 MiB and beyond eight times what was read, even with the two
  // added together.
  ReadLimits bounded_text;
  bounded_text.text_factor = 8;
  bounded_text.text_floor = 1u << 20;
  try {
    read_sheet(wide, "Sheet1", bounded_text);
    ADD_FAILURE() << "8 MB shown from some 100 KB read";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("more text than the workbook's size allows"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_sheet(wide).size(), 2000u) << "unbounded unless asked";
}

// What the rows hold is bounded by the workbook's size as uploaded: the largest import a school
// makes (15,000 participants, eight columns) holds under a third of its bound, and a shared string
// shown in many cells is refused long before its rows are built.
TEST(XlsxReader, RowsHoldAtMostWhatTheUploadAllows) {
  TempDir dir;
  const std::string big = dir.file("participants.xlsx");
  {
    cbt::util::xlsx::Writer w;
    auto& sh = w.sheet(0);
    const char* head[] = {"NO PESERTA", "NAMA", "KELAS", "JURUSAN", "AGAMA", "PASSWORD", "SESI", "RUANG"};
    for (int c = 0; c < 8; ++c) sh.set_text(0, c, head[c]);
    // Names and passwords differ from row to row, so sharing equal strings saves little and the
    // rows stay realistically heavy. r * 104729 is computed as an int: at 15,000 it is about 1.57
    // billion, and above 20,505 rows it would overflow.
    for (int r = 1; r <= 15000; ++r) {
      sh.set_text(r, 0, "2026-" + std::to_string(100000 + r));
      sh.set_text(r, 1, "Nama Peserta Ujian " + std::to_string(r * 7919 % 100000));
      sh.set_text(r, 2, "XII IPA " + std::to_string(r % 9 + 1));
      sh.set_text(r, 3, "IPA");
      sh.set_text(r, 4, std::to_string(r % 6 + 1));
      sh.set_text(r, 5, "k" + std::to_string(r * 104729 % 1000003));
      sh.set_number(r, 6, r % 3 + 1);
      sh.set_text(r, 7, "R" + std::to_string(r % 40));
    }
    w.save(big);
  }
  // The size on disk, still compressed, is what the bound is worked out from.
  const auto uploaded = static_cast<std::uint64_t>(fs::file_size(big));
  ReadLimits third = cbt::reader::xlsx::ImportSheetLimits(uploaded);
  // Cutting the bound to a third and still reading the file proves the margin. Should this fail,
  // ordinary imports have moved closer to being refused.
  third.max_held /= 3;
  // 15,000 participants and the heading row.
  EXPECT_EQ(read_sheet(big, "Sheet1", third).size(), 15001u) << uploaded << " bytes uploaded";

  const std::string bomb = dir.file("bomb.xlsx");
  std::string row = "<row>";
  // The cells carry no reference, so they take the columns in order, and all of them show the one
  // shared string.
  for (int c = 0; c < 100; ++c) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  std::string rows;
  for (int r = 0; r < 6000; ++r) rows += row;
  // 6000 rows of 100 cells with 160 characters each would show 96 million characters, yet the
  // repeated rows compress to under 64 KB.
  write_zip(bomb, package(rows, "<si><t>" + std::string(160, 'k') + "</t></si>"));
  const auto bombBytes = static_cast<std::uint64_t>(fs::file_size(bomb));
  ASSERT_LT(bombBytes, 64u << 10);
  try {
    read_sheet(bomb, "Sheet1", cbt::reader::xlsx::ImportSheetLimits(bombBytes));
    ADD_FAILURE() << "600,000 cells of 160 characters from " << bombBytes << " bytes";
  } catch (const cbt::reader::xlsx::TooMuchToHold& e) {
    // held() must end within 1 KiB of the bound, which shows that the reader stops as soon as it
    // passes the bound and does not build the rows first and measure them afterwards.
    EXPECT_LE(e.held(), cbt::domain::DocumentHeldBound(bombBytes) + (1u << 10));
    EXPECT_NE(std::string(e.what()).find("more than the workbook's size allows"), std::string::npos) << e.what();
  }
}

}  // namespace
