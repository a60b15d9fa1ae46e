// The workbook test support against our own writer: what inspect() and the spreadsheet program
// read back must be what was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/soffice.hpp"
#include "support/xlsx_inspect.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

namespace fs = std::filesystem;
using cbt::test::xlsx::Cell;

// Writes the workbook whose values the tests below repeat as literals, so a change here must be
// made there too. The directory must already exist.
std::string sample(const fs::path& dir, const std::string& name) {
  using namespace cbt::util::xlsx;
  Writer w;
  Style head;
  head.border = 1;
  head.fill = 0xFFFDD0;
  head.rotation = 90;
  StyleId h = w.add_style(head);
  Style wrap;
  wrap.wrap = true;
  StyleId wr = w.add_style(wrap);
  Sheet& a = w.sheet(0);
  w.rename_sheet(0, "Hasil 1");
  a.set_text_at("A1", "No Ujian", h);
  a.set_number_at("B1", 2.5);
  a.set_text_at("C1", "a,\"b\"\nc", wr);
  a.merge_at("A7", "A8");
  // Column and row indexes start at zero: 6 to 6 is column G and row 7 is the sheet's row 8, which
  // is how the tests look them up.
  a.set_column_width(6, 6, 3);
  a.set_row_height(7, 210);
  Sheet& b = w.add_sheet("Hasil 2");
  b.set_text_at("B2", "x");
  w.set_active(1);
  std::string path = (dir / name).string();
  w.save(path);
  return path;
}

class XlsxInspect : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "inspect-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable string.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(XlsxInspect, ReadsTypesStylesMergesAndActiveSheet) {
  auto wb = cbt::test::xlsx::inspect(sample(dir_, "a.xlsx"));
  ASSERT_EQ(wb.names(), (std::vector<std::string>{"Hasil 1", "Hasil 2"}));
  EXPECT_EQ(wb.active, 1u);
  const auto& s = wb.sheet("Hasil 1");
  EXPECT_EQ(s.at("A1").type, Cell::Type::Text);
  EXPECT_EQ(s.text("A1"), "No Ujian");
  EXPECT_EQ(s.at("A1").fill, 0xFFFDD0u);
  EXPECT_EQ(s.at("A1").rotation, 90);
  EXPECT_TRUE(s.at("A1").border);
  EXPECT_EQ(s.at("B1").type, Cell::Type::Number);
  EXPECT_DOUBLE_EQ(s.at("B1").number, 2.5);
  // B1 was written without a style, so it must not pick up the fill of A1 beside it.
  EXPECT_FALSE(s.at("B1").fill);
  EXPECT_TRUE(s.at("C1").wrap);
  EXPECT_TRUE(s.merged("A7:A8"));
  EXPECT_DOUBLE_EQ(s.width("G"), 3);
  EXPECT_DOUBLE_EQ(s.height(8), 210);
  // The merge A7:A8 and the height of row 8 do not count as content; the last row with a value is
  // 1.
  EXPECT_EQ(s.last_row(), 1);
  EXPECT_EQ(s.at("Z99").type, Cell::Type::Blank);
}

TEST_F(XlsxInspect, SpreadsheetProgramReadsEverySheetOfSeveralFilesInOneRun) {
  if (!cbt::test::soffice::available()) GTEST_SKIP() << cbt::test::soffice::kMissing;
  std::string a = sample(dir_, "a.xlsx");
  fs::create_directories(dir_ / "other");
  // Results must therefore be kept by full path; keyed by file name, one workbook would replace
  // the other.
  std::string b = sample(dir_ / "other", "a.xlsx");  // same file name in another folder
  auto books = cbt::test::soffice::read_all({a, b});
  ASSERT_EQ(books.size(), 2u);
  for (const auto& p : {a, b}) {
    const auto& book = books.at(p);
    const auto& s1 = book.sheet("Hasil 1");
    EXPECT_EQ(cbt::test::soffice::cell(s1, 0, 0), "No Ujian");
    // The program's cells come back as text, so the number 2.5 is compared as a string, by
    // zero-based row and column.
    EXPECT_EQ(cbt::test::soffice::cell(s1, 0, 1), "2.5");
    EXPECT_EQ(cbt::test::soffice::cell(s1, 0, 2), "a,\"b\"\nc");
    EXPECT_EQ(cbt::test::soffice::cell(book.sheet("Hasil 2"), 1, 1), "x");
  }
}

TEST(SofficeCsv, ParsesQuotedFieldsAndLineBreaks) {
  // Doubled quotes become one quote, the comma before the first line break leaves an empty third
  // field, and the closing CRLF starts no third row.
  auto rows = cbt::test::soffice::parse_csv("a,\"b,\"\"c\"\"\",\n\"x\ny\",2\r\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b,\"c\"", ""}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"x\ny", "2"}));
}

}  // namespace
