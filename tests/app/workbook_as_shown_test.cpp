// Workbooks the test writes, sent through the real server's subjects import and read beside
// LibreOffice's reading of the same file: a value under a number format of sections and conditions
// is stored as the sheet shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/signed_in_server.hpp"
#include "app/storage_fixture.hpp"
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

}  // namespace
