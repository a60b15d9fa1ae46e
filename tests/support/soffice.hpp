#pragma once
// Reads workbooks back through a real spreadsheet program: LibreOffice converts many .xlsx files
// in ONE headless run (a private profile folder, so parallel tests do not share a profile lock)
// to CSV, one file per sheet, and the cells come back as the texts the program shows. Word
// documents come back the same way through LibreOffice Writer, as its plain text (texts_of).
//
//   if (!cbt::test::soffice::available()) GTEST_SKIP() << cbt::test::soffice::kMissing;
//   auto books = cbt::test::soffice::read_all({a, b});
//   EXPECT_EQ(books.at(a).sheet("Hasil 1").at(9).at(1), "P-001");   // row 10, column B
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::test::soffice {

inline constexpr const char* kMissing =
    "soffice not found: install libreoffice-calc-nogui (scripts/setup) to check workbooks in a real spreadsheet program";

// True when an soffice binary is on PATH.
bool available();

using Rows = std::vector<std::vector<std::string>>;  // rows of cell texts, zero-based

struct Book {
  std::vector<std::string> names;  // sheet names in workbook order
  std::map<std::string, Rows> sheets;
  // Throws std::out_of_range when the program wrote no such sheet.
  const Rows& sheet(std::string_view name) const;
};

// The text of row r, column c (zero-based) or "" outside the rows.
std::string cell(const Rows& rows, std::size_t r, std::size_t c);

// Converts every file in one soffice run; the answer is keyed by the given paths. Throws
// std::runtime_error when the program fails or leaves a sheet unconverted.
std::map<std::string, Book> read_all(const std::vector<std::string>& xlsx_paths);

// Word documents read by LibreOffice Writer in one run, each as its plain-text export: a line per
// paragraph (a table cell's paragraphs included), a list item after its label ("1. ", "B. ",
// "\u2022 ") and the indent of its level; the byte-order mark dropped. Throws std::runtime_error
// when the program fails or writes no text of one.
std::map<std::string, std::string> texts_of(const std::vector<std::string>& docx_paths);

// One CSV text (comma-separated, double-quoted fields with doubled quotes, line breaks inside
// quotes kept) as rows.
Rows parse_csv(std::string_view text);

}  // namespace cbt::test::soffice
