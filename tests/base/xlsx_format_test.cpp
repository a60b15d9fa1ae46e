/*
 * Holds tables of inputs and expected texts for the cell formatting of the xlsx reader, and needs
 * no workbook on disk. Numbers pass through expect_all into format_number, while text cells, ISO
 * dates, built-in format ids and cell references are checked by direct calls. Expected texts are
 * compared exactly, spaces and signs included; serial numbers are compared within a small
 * tolerance. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "reader/xlsx/workbook.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using cbt::reader::xlsx::format_number;

struct Case {
  double v;
  const char* code;
  const char* shown;
};

// Uses EXPECT, so one wrong row does not hide those after it; the value and code are printed
// because the loop gives each failure the same source line. The date1904 flag holds for the whole
// table.
void expect_all(std::initializer_list<Case> cases, bool date1904 = false) {
  for (const auto& c : cases)
    EXPECT_EQ(format_number(c.v, c.code, date1904), c.shown) << c.v << " with " << c.code;
}

TEST(XlsxFormat, GeneralKeepsFifteenDigits) {
  // 0.1 + 0.2 is 0.30000000000000004 as a double, and cutting to fifteen digits gives 0.3. An
  // empty code and "@" show a number as General does, and negative zero loses its sign.
  expect_all({{0.1 + 0.2, "General", "0.3"},
              {42, "General", "42"},
              {-1.5, "", "-1.5"},
              {1234.5, "General", "1234.5"},
              {123456789012345, "General", "123456789012345"},
              {1e20, "General", "1E+20"},
              {-0.0, "General", "0"},
              {12, "@", "12"}});
}

TEST(XlsxFormat, FixedDecimalsRoundHalfAwayFromZero) {
  // Ties are judged on the decimal digits, not on the binary value, which for 2.675 lies just
  // below the tie. A carry may add a digit (999.996 to 1000.00), and the point stays when optional
  // decimals vanish, as in "1.".
  expect_all({{2.5, "0", "3"},
              {-2.5, "0", "-3"},
              {0.4, "0", "0"},
              {1234.5, "0.00", "1234.50"},
              {2.675, "0.00", "2.68"},  // printf("%.2f") gives 2.67
              {0.125, "0.00", "0.13"},
              {999.996, "0.00", "1000.00"},
              {1.5, "0.##", "1.5"},
              {1, "0.##", "1."},
              {0.5, ".00", ".50"}});
}

TEST(XlsxFormat, ThousandsPercentPaddingScientific) {
  // A comma after the last digit place divides by 1000: 1234567 becomes 1234.567 and shows as
  // 1,235. "_)" leaves one space, so positives line up with negatives in parentheses. Literals may
  // stand between digit places, as in 555-1234.
  expect_all({{1234.5, "#,##0", "1,235"},
              {1234567, "#,##0", "1,234,567"},
              {0, "#,##0", "0"},
              {-1234, "#,##0", "-1,234"},
              {1234567.891, "#,##0.00", "1,234,567.89"},
              {1234567, "#,##0,", "1,235"},
              {0.25, "0%", "25%"},
              {0.12345, "0.00%", "12.35%"},
              {123, "000000", "000123"},
              {1234567, "000000", "1234567"},
              {5551234, "000-0000", "555-1234"},
              {12345, "0.00E+00", "1.23E+04"},
              {0.00012, "0.00E+00", "1.20E-04"},
              {1500, "\"Rp\" #,##0", "Rp 1,500"},
              {1500, "[$Rp-421]#,##0", "Rp1,500"},
              {-1234, "#,##0 ;(#,##0)", "(1,234)"},
              {1234, "#,##0_);[Red](#,##0)", "1,234 "},
              {0, "0;-0;\"nol\"", "nol"},
              {7, "\"item \"0", "item 7"}});
}

// Sections chosen as the spreadsheet programs choose them (LibreOffice Calc shows each the same;
// the route's test reads a larger table beside it): conditions on the first two, the third for
// what neither takes, a sign only through the first section and only where it is no section for
// negatives, the text section for texts.
TEST(XlsxFormat, SectionsAndConditions) {
  // -3 meets neither [=1] nor [=2] and falls to the third section, which drops its sign. -5 under
  // [<60]0.0 keeps the sign because that section also takes positives, while [<0] takes negatives
  // alone and so shows 7 after its own "minus".
  expect_all({{2, "[=1]\"L\";[=2]\"P\";General", "P"},
              {-3, "[=1]\"L\";[=2]\"P\";General", "3"},
              {80, "[<60]\"Remedial\";\"Lulus\"", "Lulus"},
              {-5, "[<60]\"Remedial\";\"Lulus\"", "Remedial"},
              {-5, "[<60]0.0;0", "-5.0"},
              {-7, "[<0]\"minus \"0;0", "minus 7"},
              {50, "[>=100]\"big\";\"small\";\"mid\"", "mid"},
              {1500, "[>=1000000]0.0,,\"M\";[>=1000]0.0,\"K\";0", "1.5K"},
              {3, "[=1]\"A\";[=2]\"B\"", "3"},
              {0, "0.00;(0.00);\"-\"", "-"},
              {-4, "0;(0)", "(4)"},
              {0, "0;-0;;@", ""},
              {-5, "0;@", "-5"},
              {5, "\"x\"@", "5"}});
  using cbt::reader::xlsx::format_text;
  EXPECT_EQ(format_text("ABC", "0;0;0;\"Kode \"@"), "Kode ABC");
  EXPECT_EQ(format_text("ABC", "@\" (L)\""), "ABC (L)");
  // An empty fourth section hides the text, which differs from nullopt: that comes back when the
  // code has no text section, and also for a bare "@".
  EXPECT_EQ(format_text("ABC", "0;-0;0;"), "");
  EXPECT_EQ(format_text("ABC", "0;-0;0"), std::nullopt);
  EXPECT_EQ(format_text("ABC", "@"), std::nullopt);
}

TEST(XlsxFormat, DatesFromSerialDays) {
  // The whole part counts days and the fraction is the time of day: .75 is 18:00. [h] does not
  // wrap at 24, so 1.5 days show as 36 hours. A negative serial has no date here and shows as the
  // plain number.
  expect_all({{45488, "dd/mm/yyyy", "15/07/2024"},
              {45488, "mm-dd-yy", "07-15-24"},
              {45488, "d-mmm-yy", "15-Jul-24"},
              {45488, "dddd, mmmm d", "Monday, July 15"},
              {45488.75, "yyyy-mm-dd hh:mm:ss", "2024-07-15 18:00:00"},
              {45488.75, "h:mm AM/PM", "6:00 PM"},
              {0.25, "h:mm am/pm", "6:00 am"},
              {1.5, "[h]:mm:ss", "36:00:00"},
              {45488.999999999, "yyyy-mm-dd hh:mm", "2024-07-16 00:00"},  // rounds into the next day
              {45488.999999999, "yyyy-mm-dd", "2024-07-15"},              // no time shown: no rounding
              {0.5 / 86400 + 0.25, "hh:mm:ss.000", "06:00:00.500"},
              {1, "yyyy-mm-dd", "1900-01-01"},
              {60, "yyyy-mm-dd", "1900-02-29"},  // the leap day serial numbers count
              {61, "yyyy-mm-dd", "1900-03-01"},
              {-1, "yyyy-mm-dd", "-1"}});
  expect_all({{0, "yyyy-mm-dd", "1904-01-01"}}, true);
}

// The ISO texts of date cells (type "d") as serial numbers, the inverse of the dates above.
TEST(XlsxFormat, IsoDateTextsToSerialDays) {
  using cbt::reader::xlsx::iso_serial;
  // 28 February 1900 is 59 and 1 March is 61, since serial 60 belongs to a day the calendar never
  // had. Offsets such as +07:00 are accepted but shift nothing.
  const std::pair<const char*, double> cases[] = {
      {"2008-01-02T00:00:00.000Z", 39449},
      {"2008-01-02", 39449},
      {"2024-07-15T18:00:00", 45488.75},
      {"2024-07-15 18:00", 45488.75},
      {"2024-07-15T18:00:00+07:00", 45488.75},  // the wall-clock time as written
      {"2024-07-15T06:00:00.5-0300", 45488.25 + 0.5 / 86400},
      {"06:00:00", 0.25},
      {"1900-01-01", 1},
      {"1900-02-28", 59},
      {"1900-03-01", 61},
      {"1899-12-30", 0},  // before 1900 the days count back from the system's day zero
      {"1850-05-01", -18140},
  };
  for (const auto& [text, serial] : cases) {
    auto got = iso_serial(text);
    ASSERT_TRUE(got.has_value()) << text;
    // 1e-9 of a day is under 0.1 ms, enough slack for fractions such as 0.5 / 86400 that a double
    // cannot hold exactly.
    EXPECT_NEAR(*got, serial, 1e-9) << text;
  }
  EXPECT_NEAR(*iso_serial("1904-01-02", true), 1, 1e-9);
  EXPECT_NEAR(*iso_serial("1903-06-01", true), -214, 1e-9);
  // Near misses: a month or day out of range, a T with no time after it, hour 25, day-first order,
  // and junk behind a complete date.
  for (const char* bad : {"", "2008", "2008-13-01", "2023-02-30", "2008-01-02T", "2008-01-02T25:00", "02/01/2008",
                          "2008-01-02Tx", "2008-01-02T00:00:00Zjunk", "tomorrow"})
    EXPECT_FALSE(iso_serial(bad).has_value()) << bad;
}

TEST(XlsxFormat, BuiltinIds) {
  using cbt::reader::xlsx::builtin_format;
  EXPECT_EQ(builtin_format(0), "General");
  EXPECT_EQ(builtin_format(3), "#,##0");
  EXPECT_EQ(builtin_format(14), "mm-dd-yy");
  EXPECT_EQ(builtin_format(49), "@");
  // An id without a built-in code falls back to General.
  EXPECT_EQ(builtin_format(200), "General");
}

TEST(XlsxCells, NamesAndReferences) {
  using namespace cbt::util::xlsx;
  using namespace cbt::reader::xlsx;
  EXPECT_EQ(column_name(0), "A");
  EXPECT_EQ(column_name(25), "Z");
  EXPECT_EQ(column_name(26), "AA");
  EXPECT_EQ(column_name(35), "AJ");
  // Indexes start at zero, so 16383 is the last of 16384 columns; XFE1 below lies one column
  // beyond it and A1048577 one row beyond the last.
  EXPECT_EQ(column_name(16383), "XFD");
  EXPECT_EQ(cell_name(6, 2), "C7");
  auto r = parse_cell("$ab$12");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->row, 11);
  EXPECT_EQ(r->col, 27);
  for (const char* bad : {"", "A", "1", "A0", "XFE1", "A1048577", "A1B", "ABCD1"}) EXPECT_FALSE(parse_cell(bad)) << bad;
  // Rows may differ in length or be empty, and a cell outside them reads as an empty text.
  Rows rows{{"a", "b"}, {}, {"", "", "c"}};
  EXPECT_EQ(cell_text(rows, "B1"), "b");
  EXPECT_EQ(cell_text(rows, "C3"), "c");
  EXPECT_EQ(cell_text(rows, "A2"), "");
  EXPECT_EQ(cell_text(rows, "Z99"), "");
}

}  // namespace
