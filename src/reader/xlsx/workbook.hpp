#pragma once
// Reading uploaded .xlsx workbooks (libzip + pugixml): every cell as the text the sheet displays.
// Rows come as the sheet stores them. Every stored <row> is one entry, rows missing in between are
// empty entries, and the list ends with the last stored row (a trailing row that only carries
// formatting is an empty entry). A row's cells run from column A to its last cell holding a value
// or a formula; cells before that without a value are empty texts. Policy (which rows end an
// import, how short rows are treated) belongs to each import.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/xlsx/xlsx.hpp"

namespace cbt::reader::xlsx {

// What reading shares with the writer: its error, cell names and the rows of a sheet.
using util::xlsx::cell_name;
using util::xlsx::cell_text;
using util::xlsx::CellRef;
using util::xlsx::column_name;
using util::xlsx::Error;
using util::xlsx::kMaxCols;
using util::xlsx::kMaxRows;
using util::xlsx::parse_cell;
using util::xlsx::Rows;

// Caps on what an upload may make us read or build. Bytes count what is actually decompressed,
// not what the archive claims.
struct ReadLimits {
  std::size_t max_part_bytes = 64u << 20;    // one XML part of the package
  std::size_t max_total_bytes = 256u << 20;  // all parts read through one Reader
  std::size_t max_cells = 5'000'000;         // cell slots (including padding) of one sheet
  // What the tree of one XML part may hold, counted before it is built.
  std::size_t max_elements = SIZE_MAX;
  std::size_t max_attributes = SIZE_MAX;
  // The text of the rows of one sheet: at most text_factor bytes for each byte of the parts read,
  // plus text_floor (text_factor 0: no bound), so that a shared string repeated in many cells
  // cannot make a small workbook huge.
  std::size_t text_factor = 0;
  std::size_t text_floor = 0;
  // What the rows of one sheet hold (each row and cell slot, padding included, and the text that
  // does not fit inside a cell's string), counted as they are built, beside the bytes they are
  // encoded in to cross a pipe: past it rows() throws TooMuchToHold.
  std::size_t max_held = SIZE_MAX;
};

// The rows of a sheet passed ReadLimits::max_held.
class TooMuchToHold : public util::xlsx::Error {
 public:
  TooMuchToHold(const std::string& text, std::size_t held) : util::xlsx::Error(text), held_(held) {}
  std::size_t held() const { return held_; }

 private:
  std::size_t held_;
};

// What `rows` row slots and `cells` cell slots hold, with `textBytes` bytes of text in all and
// `longTextBytes` of them (terminators included) in texts too long for a string to hold inline,
// as ReadLimits::max_held counts it.
std::size_t HeldBytes(std::size_t rows, std::size_t cells, std::size_t longTextBytes, std::size_t textBytes);

// An opened workbook. Opening reads the package's workbook part, its relationships, the shared
// strings and the styles; rows() reads one sheet. Not for concurrent use; one Reader per upload.
class Reader {
 public:
  explicit Reader(const std::string& path, ReadLimits limits = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // Sheet names in workbook order.
  std::vector<std::string> sheet_names() const;
  // The rows of the named sheet (exact name, else the one whose name differs only in ASCII case,
  // as spreadsheet programs treat sheet names). Throws Error when there is no such sheet.
  util::xlsx::Rows rows(std::string_view sheet = "Sheet1");
  // Releases the archive; later calls of rows() throw. Calling it again does nothing.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens, reads one sheet, closes.
util::xlsx::Rows read_sheet(const std::string& path, std::string_view sheet = "Sheet1", ReadLimits limits = {});

// The text a cell with number v shows under the number format code (a cellXfs format such as
// "0.00", "#,##0", "0%", "000000", "dd/mm/yyyy hh:mm"). "General" (or an empty code) shows at most
// 15 significant digits without trailing zeros. date1904: the workbook counts days from 1904-01-01
// instead of 1899-12-30.
std::string format_number(double v, std::string_view code, bool date1904 = false);
// The text a text cell shows under the number format code through the code's text section (the
// fourth, or a last one holding "@": `0;0;0;"Kode "@` shows "ABC" as "Kode ABC"); nullopt when the
// code shows the text as it is.
std::optional<std::string> format_text(std::string_view text, std::string_view code);
// The serial number (days since 1899-12-30, or since 1904-01-01 with date1904; the time of day
// as a fraction) of an ISO 8601 date or date-time text as a cell of type "d" holds it:
// "2008-01-02", "2008-01-02T10:30:00.000Z", "2008-01-02 10:30", "10:30:00" (a time alone). A zone
// ("Z", "+07:00") is read but not applied. Nullopt for any other text or an impossible date.
std::optional<double> iso_serial(std::string_view text, bool date1904 = false);
// The text a cell of type "d" shows under the number format code: under a date or time format
// the calendar date and the time of day as the ISO text writes them (also before the workbook's
// first serial day, where no serial number could carry them; a time alone on the workbook's day
// zero, 1899-12-30 or 1904-01-01); under any other format its serial number (iso_serial).
// Nullopt for a text that is no ISO date.
std::optional<std::string> format_date_text(std::string_view text, std::string_view code, bool date1904 = false);
// The format code of a built-in format id (0 "General", 14 "mm-dd-yy", 49 "@" ...); "General" for
// ids without one.
std::string_view builtin_format(int id);

}  // namespace cbt::reader::xlsx
