/*
 * Tests an xlsx writer by building workbooks in memory, saving them into a temporary folder and
 * looking at the result from two sides. Cell values go back through the reader, which returns
 * display text; styles, merges, widths and the active tab are searched for as literal XML in the
 * unzipped parts. Those searches depend on the exact attribute order and spelling the writer
 * emits. Row, column and sheet indices are zero-based in calls, while cell names and the XML count
 * rows and columns from 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "reader/xlsx/workbook.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cbt::util::xlsx;
using namespace cbt::reader::xlsx;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a mutable string that
    // ends in them.
    std::string tmpl = (fs::temp_directory_path() / "xlsx-write-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One part of a saved package, to check what the reader does not show (styles, merges, widths).
std::string part(const std::string& path, const char* name) {
  // An archive that won't open or an entry that isn't there gives an empty string, so the caller's
  // search simply fails. The read loop stops at 0 (end) and at a negative count (error) alike.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(za, name, 0)) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  // Closes the archive without writing anything back to it.
  zip_discard(za);
  return out;
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(XlsxWriter, CellsReadBackAsDisplayed) {
  TempDir dir;
  Writer w;
  Sheet& s = w.sheet(0);
  auto fmt = [&](const char* code) {
    Style st;
    st.num_format = code;
    return w.add_style(st);
  };
  s.set_text(0, 0, "Nama");
  s.set_text(0, 1, "Nilai");
  // FF and FE never occur in UTF-8, and E2 82 is a three-byte sequence cut short before its last
  // byte.
  s.set_text(1, 0, "Budi \xC3\xA9l\xFF\xFE\xE2\x82");  // invalid bytes are dropped, é stays
  // The double sum is 0.30000000000000004; the expected text is "0.3".
  s.set_number(1, 1, 0.1 + 0.2);
  s.set_number(2, 0, 42);
  s.set_number(2, 3, -7.25);  // B and C stay empty but keep D in its column
  s.set_number(3, 0, 1234.5, fmt("0.00"));
  // Expected as 1,235: the half rounds away from zero, where rounding to even would give 1,234.
  s.set_number(3, 1, 1234.5, fmt("#,##0"));
  s.set_number(3, 2, 0.25, fmt("0%"));
  s.set_number(3, 3, 123, fmt("000000"));
  // 45488 is a day serial for 15 July 2024; the .5 in the next cell is half a day, hence 12:00.
  s.set_number(3, 4, 45488, fmt("dd/mm/yyyy"));
  s.set_number(3, 5, 45488.5, fmt("yyyy-mm-dd hh:mm"));
  s.set_text(5, 0, "baris\r\ndua\x01");  // control characters survive the XML escape
  s.set_number(5, 1, std::nan(""));       // not finite: blank
  // C6 is row index 5, column index 2, so it lands in the same row as the two cells above. Row
  // index 4 is never written and reads back as an empty row.
  s.set_text_at("C6", "via name");
  s.set_text(6, 0, std::string(40000, 'a'));  // more than a cell holds: cut, not lost
  std::string path = dir.file("cells.xlsx");
  w.save(path);
  Rows want{{"Nama", "Nilai"},
            {"Budi \xC3\xA9l", "0.3"},
            {"42", "", "", "-7.25"},
            {"1234.50", "1,235", "25%", "000123", "15/07/2024", "2024-07-15 12:00"},
            {},
            {"baris\r\ndua\x01", "", "via name"},
            {std::string(32767, 'a')}};
  EXPECT_EQ(read_sheet(path), want);
}

TEST(XlsxWriter, StylesMergesWidthsHeightsAndSheets) {
  TempDir dir;
  Writer w;
  Style header;
  header.border = 1;
  header.fill = 0xFFFDD0;
  header.bold = true;
  header.wrap = true;
  header.align = HAlign::Center;
  header.valign = VAlign::Center;
  StyleId h = w.add_style(header);
  Style rotated = header;
  rotated.rotation = 90;
  StyleId rot = w.add_style(rotated);
  EXPECT_EQ(w.add_style(header), h);  // equal styles share one format

  w.rename_sheet(0, "Hasil 1");
  Sheet& s1 = w.sheet(0);
  s1.set_text_at("A7", "NO UJIAN", h);
  EXPECT_TRUE(s1.merge_at("A7", "A8"));
  s1.set_text(6, 2, "HASIL");
  EXPECT_TRUE(s1.merge_at("D7", "C7"));      // corners in any order
  EXPECT_FALSE(s1.merge_at("C7", "C7"));     // a single cell is no merge
  EXPECT_FALSE(s1.merge_at("A8", "B8"));     // overlaps A7:A8
  EXPECT_TRUE(s1.set_style_at("C7", "D8", h));  // styles a range, keeping "HASIL"
  s1.set_text(7, 6, "Pilihan ganda", rot);
  s1.set_column_width(0, 0, 31);
  // The bounds are given in reverse, and the file holds one col element each for columns 3 and 4.
  s1.set_column_width(3, 2, 25);  // C..D
  s1.set_row_height(7, 210);
  // Rows count from 0, so kMaxRows is the first index past the end; in cell names rows start at 1,
  // which rules out A0.
  EXPECT_FALSE(s1.set_text(kMaxRows, 0, "x"));
  EXPECT_FALSE(s1.set_text_at("A0", "x"));
  EXPECT_FALSE(s1.set_number(0, 0, 1, 99));  // unknown style

  Sheet& s2 = w.add_sheet("Hasil 2");
  s2.set_number(0, 0, 5);
  EXPECT_EQ(w.find_sheet("Hasil 2"), &s2);
  w.set_active(1);

  std::string path = dir.file("styled.xlsx");
  w.save(path);
  Reader r(path);
  EXPECT_EQ(r.sheet_names(), (std::vector<std::string>{"Hasil 1", "Hasil 2"}));
  Rows rows = r.rows("Hasil 1");
  // Rows 1 to 6 are empty but still counted. This is an ASSERT because the next checks index rows
  // 6 and 7.
  ASSERT_EQ(rows.size(), 8u);
  // D7 was styled but has no value, so the row read back ends at C.
  EXPECT_EQ(rows[6], (std::vector<std::string>{"NO UJIAN", "", "HASIL"}));
  EXPECT_EQ(rows[7], (std::vector<std::string>{"", "", "", "", "", "", "Pilihan ganda"}));
  EXPECT_EQ(r.rows("Hasil 2"), (Rows{{"5"}}));

  std::string sheet = part(path, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(has(sheet, R"(<mergeCell ref="A7:A8"/>)")) << sheet;
  EXPECT_TRUE(has(sheet, R"(<mergeCell ref="C7:D7"/>)"));
  // Four merges were tried and two refused; the refused ones leave no trace in the file.
  EXPECT_TRUE(has(sheet, R"(<mergeCells count="2">)"));
  // The pattern stops before the closing quote, so a width written with a fraction after 31
  // matches too.
  EXPECT_TRUE(has(sheet, R"(<col min="1" max="1" width="31)"));
  EXPECT_TRUE(has(sheet, R"(<col min="3" max="3" width="25)"));
  EXPECT_TRUE(has(sheet, R"(<col min="4" max="4" width="25)"));
  EXPECT_TRUE(has(sheet, R"(<row r="8" spans="1:7" ht="210" customHeight="1">)")) << sheet;
  EXPECT_TRUE(has(sheet, R"(<c r="D8" s=")"));  // styled blank of the range
  std::string styles = part(path, "xl/styles.xml");
  EXPECT_TRUE(has(styles, R"(<patternFill patternType="solid"><fgColor rgb="FFFFFDD0"/>)")) << styles;
  EXPECT_TRUE(has(styles, R"(<left style="thin"><color rgb="FF000000"/>)"));  // black is not "no colour"
  EXPECT_TRUE(has(styles, R"(textRotation="90")"));
  EXPECT_TRUE(has(styles, R"(wrapText="1")"));
  EXPECT_TRUE(has(part(path, "xl/workbook.xml"), R"(activeTab="1")"));
}

TEST(XlsxWriter, SheetNamesFollowTheSpreadsheetRules) {
  Writer w;
  EXPECT_EQ(w.sheet(0).name(), "Sheet1");
  w.add_sheet(std::string(31, 'x'));
  // In turn: one character too long, empty, a slash, brackets, apostrophes at the ends, and a
  // clash with "Sheet1" that differs only in case.
  for (const std::string& bad : {std::string(32, 'y'), std::string(""), std::string("a/b"), std::string("a[1]"),
                                 std::string("'quoted'"), std::string("SHEET1")}) {
    EXPECT_THROW(w.add_sheet(bad), Error) << bad;
  }
  EXPECT_THROW(w.rename_sheet(1, "sheet1"), Error);
  w.rename_sheet(0, "sheet1");  // its own name in another case is fine
  EXPECT_EQ(w.sheet(0).name(), "sheet1");
  // The accented word and the space make 4 characters, 30 with the z's, but the literal is 33
  // bytes long: a limit of 31 counted in bytes would refuse it.
  w.add_sheet("\xC3\xA9t\xC3\xA9 \xFF" + std::string(26, 'z'));  // 31 characters once the stray byte goes
  // Three sheets: the refused names added none.
  EXPECT_EQ(w.sheet_count(), 3u);
  EXPECT_THROW(w.sheet(3), Error);
}

TEST(XlsxWriter, SaveCreatesFoldersAndFailsCleanly) {
  TempDir dir;
  Writer w;
  w.sheet(0).set_text(0, 0, "x");
  std::string nested = dir.path() + "/excel-output/2024/report.xlsx";
  w.save(nested);
  EXPECT_EQ(read_sheet(nested), (Rows{{"x"}}));
  w.sheet(0).set_text(0, 0, "y");
  w.save(nested);  // saving again replaces the file
  EXPECT_EQ(read_sheet(nested), (Rows{{"y"}}));

  std::ofstream(dir.file("plain")) << "a file, not a folder";
  EXPECT_THROW(w.save(dir.file("plain") + "/report.xlsx"), Error);
  fs::create_directory(dir.file("ro"));
  fs::permissions(dir.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores the missing write permission, so the save would succeed there.
  if (::geteuid() != 0) {
    EXPECT_THROW(w.save(dir.file("ro") + "/report.xlsx"), Error);
  }
  // Nothing half-written is left beside the target.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  // The report and "plain"; a leftover temporary file would make it three.
  EXPECT_EQ(files, 2u);
}

}  // namespace
