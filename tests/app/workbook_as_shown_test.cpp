// Workbooks the test writes, sent through the real server's subjects import (and the special
// list's inquiry) and read beside LibreOffice's reading of the same file: a value under a number
// format of sections and conditions is stored as the sheet shows it; a workbook in a namespace the
// reader does not read (Excel 2007's beta) and a cell that names a shared string the workbook does
// not hold are refused by name and store nothing; a workbook in strict Office Open XML is stored as
// LibreOffice shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/signed_in_server.hpp"
#include "app/storage_fixture.hpp"
#include "app/zip_fixture.hpp"
#include "support/soffice.hpp"
#include "util/strings.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using cbt::testing::SignedInServer;

// A value in a cell under a number format code, and the text the sheet shows of it (LibreOffice
// Calc's and Excel's reading alike).
struct Shown {
  std::string code;
  std::variant<double, std::string> value;
  std::string shown;
};

const std::vector<Shown> kFormats = {
    // conditions on the first two sections, a third for what neither takes
    {R"([=1]"Laki-laki";[=2]"Perempuan";General)", 1.0, "Laki-laki"},
    {R"([=1]"Laki-laki";[=2]"Perempuan";General)", 2.0, "Perempuan"},
    {R"([=1]"Laki-laki";[=2]"Perempuan";General)", 3.0, "3"},
    {R"([=1]"Laki-laki";[=2]"Perempuan";General)", -3.0, "3"},  // no sign but through the first section
    {R"([<60]"Remedial";"Lulus")", 80.0, "Lulus"},
    {R"([<60]"Remedial";"Lulus")", 59.5, "Remedial"},
    {R"([<60]"Remedial";"Lulus")", 60.0, "Lulus"},
    {R"([<60]"Remedial";"Lulus")", -5.0, "Remedial"},
    {R"([>=75]"Tuntas";"Belum tuntas")", 74.9, "Belum tuntas"},
    {R"([>=1000000]0.0,,"M";[>=1000]0.0,"K";0)", 1.02, "1"},
    {R"([>=1000000]0.0,,"M";[>=1000]0.0,"K";0)", 1500.0, "1.5K"},
    {R"([>=1000000]0.0,,"M";[>=1000]0.0,"K";0)", 2500000.0, "2.5M"},
    {R"([<=100]"low";[>100]"high")", 100.0, "low"},
    {R"([<=100]"low";[>100]"high")", 150.0, "high"},
    {R"([<>0]0.00;"nol")", 0.0, "nol"},
    {R"([<>0]0.00;"nol")", -2.0, "-2.00"},
    {R"([<0]"minus "0;0)", -7.0, "minus 7"},  // a first section for negatives writes no sign
    {R"([<60]0.0;0)", -5.0, "-5.0"},           // any other first section does
    {R"([>=100]"big";"small";"mid")", 50.0, "mid"},  // the second takes "< 0" when a third follows
    {R"([>=100]"big";"small";"mid")", -50.0, "small"},
    {R"([=1]"A";[=2]"B")", 3.0, "3"},  // taken by neither and no third: General
    {R"([<=9999999]###-####;(###) ###-####)", 5551234.0, "555-1234"},
    {R"([<=9999999]###-####;(###) ###-####)", 2125551234.0, "(212) 555-1234"},
    {R"([<1]h:mm;dd/mm/yyyy)", 0.5, "12:00"},
    {R"([<1]h:mm;dd/mm/yyyy)", 45000.0, "15/03/2023"},
    // colours and locale tags read and dropped
    {R"([Red][<=10]0;[Blue][>10]0.0)", 15.0, "15.0"},
    {R"([Red][<=10]0;[Blue][>10]0.0)", -15.0, "-15"},
    {R"([$-409]#,##0.00;[Red]-#,##0.00)", -1234.5, "-1,234.50"},
    {R"([$Rp-421]#,##0)", 12345.0, "Rp12,345"},
    // the default sections: positive; negative without its sign; zero; text
    {R"(0.00;[Red](0.00);"-")", -3.5, "(3.50)"},
    {R"(0.00;[Red](0.00);"-")", 0.0, "-"},
    {R"("Nilai: "0)", -5.0, "-Nilai: 5"},
    {R"(0;0;0;"Kode "@)", std::string("ABC"), "Kode ABC"},
    {"@\" (L)\"", std::string("ABC"), "ABC (L)"},
    {R"(0;-0;0;)", std::string("ABC"), ""},  // an empty text section hides the text
    {R"(0;"t:"@)", -5.0, "-5"},               // "0;@" is "0;-0;0;@"
};

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '"' ? "&quot;" : std::string(1, c);
  return out;
}

// A one-sheet package written part by part: its main namespace `ns`, its relationships' `rels`, the
// shared strings as `item` elements, the rows of Sheet1 and one custom number format (style 1).
struct Package {
  std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string item = "si";
  std::vector<std::string> strings;
  std::string rows;
  std::string format = "General";

  void write(const std::string& path) const {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
    const std::string main = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    std::string sst;
    for (const auto& s : strings) sst += "<" + item + "><t>" + xml_text(s) + "</t></" + item + ">";
    cbt::testing::make_zip(
        path,
        {{"[Content_Types].xml",
          head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                 "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                 "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + main + "sheet.main+xml\"/>"
                 "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + main + "worksheet+xml\"/>"
                 "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + main + "sharedStrings+xml\"/>"
                 "<Override PartName=\"/xl/styles.xml\" ContentType=\"" + main + "styles+xml\"/></Types>"},
         {"_rels/.rels", head + "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rels +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
         {"xl/workbook.xml", head + "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rels +
                                 "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          head + "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rels +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rels +
              "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + rels +
              "/styles\" Target=\"styles.xml\"/></Relationships>"},
         {"xl/sharedStrings.xml", head + "<sst xmlns=\"" + ns + "\" count=\"" + std::to_string(strings.size()) +
                                      "\" uniqueCount=\"" + std::to_string(strings.size()) + "\">" + sst + "</sst>"},
         {"xl/styles.xml",
          head + "<styleSheet xmlns=\"" + ns + "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"" +
              xml_text(format) +
              "\"/></numFmts><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
              "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills><borders count=\"1\"><border/>"
              "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
              "</cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
              "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
              "</cellXfs></styleSheet>"},
         {"xl/worksheets/sheet1.xml",
          head + "<worksheet xmlns=\"" + ns + "\"><sheetData>" + rows + "</sheetData></worksheet>"}});
  }
};

// The subjects' rows of Sheet1: a header, then a code (shared string `first` on) and a number
// shown through style 1 in each row.
std::string subject_rows(const std::vector<double>& numbers, int first = 2) {
  std::string out = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string r = std::to_string(i + 2);
    out += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(first + static_cast<int>(i)) +
           "</v></c><c r=\"B" + r + "\" s=\"1\"><v>" + number_text(numbers[i]) + "</v></c></row>";
  }
  return out;
}

class WorkbookAsShown : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    s = std::make_unique<SignedInServer>("cbt_workbooks");
    ASSERT_TRUE(s->ready()) << s->failure();
  }
  std::optional<cbt::testing::HttpResponse> subjects(const std::string& path) {
    return s->upload("/api/v1/matpels-master", "master", "mapel.xlsx", cbt::testing::read_file(path));
  }
  // The stored subjects, code to name.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    const std::string rows = s->sql("SELECT kode_mapel || '|' || coalesce(nama, '') FROM matpels ORDER BY kode_mapel");
    for (const auto& line : util::Split(rows, '\n'))
      if (const auto bar = line.find('|'); bar != std::string::npos) out[line.substr(0, bar)] = line.substr(bar + 1);
    return out;
  }
  std::string subject_count() { return s->sql("SELECT count(*) FROM matpels"); }

  std::unique_ptr<SignedInServer> s;
  cbt::testing::TempDir files;
};

// Every value of the table is stored as LibreOffice shows it (and as the table says: Excel shows the
// same), each under its own format, the subject's name being the shown text.
TEST_F(WorkbookAsShown, FormatsWithSectionsAndConditionsShowAsTheSheetShows) {
  util::xlsx::Writer w;
  auto& sheet = w.sheet(0);
  sheet.set_text(0, 0, "KODE");
  sheet.set_text(0, 1, "NAMA MAPEL");
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    codes.push_back("F" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1));
    sheet.set_text(row, 0, codes.back());
    const auto style = w.add_style(util::xlsx::Style{.num_format = kFormats[i].code});
    if (const auto* number = std::get_if<double>(&kFormats[i].value))
      sheet.set_number(row, 1, *number, style);
    else
      sheet.set_text(row, 1, std::get<std::string>(kFormats[i].value), style);
  }
  const std::string path = files.path() + "/formats.xlsx";
  w.save(path);

  auto r = subjects(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(cbt::testing::envelope_text(*r, "code"), "00");
  const auto names = stored();

  cbt::test::soffice::Rows calc;
  if (cbt::test::soffice::available()) calc = cbt::test::soffice::read_all({path}).at(path).sheet("Sheet1");
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    const auto& f = kFormats[i];
    SCOPED_TRACE(codes[i] + ": " + f.code + " of " +
                 (std::holds_alternative<double>(f.value) ? number_text(std::get<double>(f.value))
                                                          : "\"" + std::get<std::string>(f.value) + "\""));
    ASSERT_TRUE(names.count(codes[i])) << "not stored";
    EXPECT_EQ(names.at(codes[i]), f.shown);
    if (!calc.empty()) {
      EXPECT_EQ(cbt::test::soffice::cell(calc, i + 1, 1), f.shown) << "LibreOffice";
    }
  }
  if (calc.empty()) GTEST_SKIP() << cbt::test::soffice::kMissing;
}

// A workbook saved by Excel 2007's beta (its own namespace, <sstItem> for the shared strings) shows
// no table in LibreOffice; a cell naming a shared string the workbook does not hold shows nothing
// there. Neither is stored half-read: both routes refuse it by name and nothing is stored.
TEST_F(WorkbookAsShown, WorkbooksReadInPartAreRefusedByName) {
  Package beta;
  beta.ns = "http://schemas.microsoft.com/office/excel/2006/2";
  beta.item = "sstItem";
  beta.strings = {"KODE", "NAMA MAPEL", "MTK", "IPA", "IPS"};
  beta.rows = subject_rows({1, 2, 3});
  const std::string betaPath = files.path() + "/beta.xlsx";
  beta.write(betaPath);

  Package lost;
  lost.strings = {"KODE", "NAMA MAPEL", "MTK"};
  lost.rows = subject_rows({1, 2, 3});  // the codes of rows 3 and 4 name strings 3 and 4
  const std::string lostPath = files.path() + "/lost.xlsx";
  lost.write(lostPath);

  if (cbt::test::soffice::available()) {
    const auto books = cbt::test::soffice::read_all({betaPath, lostPath});
    for (const auto& row : books.at(betaPath).sheet("Sheet1"))
      for (const auto& cell : row) EXPECT_EQ(cell, "") << "LibreOffice read the beta workbook as a table";
    EXPECT_EQ(cbt::test::soffice::cell(books.at(lostPath).sheet("Sheet1"), 1, 0), "MTK");
    EXPECT_EQ(cbt::test::soffice::cell(books.at(lostPath).sheet("Sheet1"), 2, 0), "") << "LibreOffice";
  }

  const std::string before = subject_count();
  struct Case {
    std::string what, path, message;
  };
  const std::vector<Case> cases = {
      {"beta", betaPath,
       "xlsx: the workbook was saved by a beta of Excel 2007 (part xl/workbook.xml is in the namespace "
       "http://schemas.microsoft.com/office/excel/2006/2), which this reader does not read: save it again as an "
       "Excel Workbook (.xlsx)"},
      {"lost string", lostPath,
       "xlsx: sheet Sheet1, cell A3 names shared string \"3\", which the workbook's 3 shared strings do not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = cbt::testing::read_file(c.path);
    for (const auto& [route, field] : {std::pair<std::string, std::string>{"/api/v1/matpels-master", "master"},
                                       {"/api/v1/jadwals/inquiry-specific", "file"}}) {
      SCOPED_TRACE(route);
      auto r = s->upload(route, field, "mapel.xlsx", bytes);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500) << r->body;
      EXPECT_EQ(cbt::testing::envelope_text(*r, "code"), "01") << r->body;
      EXPECT_EQ(cbt::testing::envelope_text(*r, "message"), c.message);
    }
    EXPECT_EQ(subject_count(), before);
  }
}

// A workbook in strict Office Open XML (Excel's "Strict Open XML Spreadsheet") holds the same
// elements in other namespaces: it is stored as LibreOffice shows it.
TEST_F(WorkbookAsShown, StrictWorkbookIsStoredAsShown) {
  Package strict;
  strict.ns = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  strict.rels = "http://purl.oclc.org/ooxml/officeDocument/relationships";
  strict.strings = {"KODE", "NAMA MAPEL", "S1", "S2", "S3"};
  strict.format = R"([=1]"Laki-laki";[=2]"Perempuan";General)";
  strict.rows = subject_rows({1, 2, 3});
  const std::string path = files.path() + "/strict.xlsx";
  strict.write(path);

  auto r = subjects(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::map<std::string, std::string> want{{"S1", "Laki-laki"}, {"S2", "Perempuan"}, {"S3", "3"}};
  EXPECT_EQ(stored(), want);
  if (!cbt::test::soffice::available()) GTEST_SKIP() << cbt::test::soffice::kMissing;
  const auto calc = cbt::test::soffice::read_all({path}).at(path).sheet("Sheet1");
  std::map<std::string, std::string> shown;
  for (std::size_t row = 1; row < calc.size(); ++row)
    shown[cbt::test::soffice::cell(calc, row, 0)] = cbt::test::soffice::cell(calc, row, 1);
  EXPECT_EQ(shown, want);
}

}  // namespace
