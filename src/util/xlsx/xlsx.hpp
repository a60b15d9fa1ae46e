#pragma once
// Excel workbooks: a reader for uploaded .xlsx files (libzip + pugixml) that gives every cell as
// the text the sheet displays, and a small writer over libxlsxwriter for generated reports.
//
// Reading: rows come as the sheet stores them. Every stored <row> is one entry, rows missing in
// between are empty entries, and the list ends with the last stored row (a trailing row that only
// carries formatting is an empty entry). A row's cells run from column A to its last cell holding
// a value or a formula; cells before that without a value are empty texts. Policy (which rows end
// an import, how short rows are treated) belongs to each import.
//
// Writing: a workbook is built in memory and written once by save(), so values, styles, merges,
// widths and sheet names can be set in any order; libxlsxwriter only sees the finished picture.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::util::xlsx {

// Every failure of this module: a damaged or non-xlsx file, a missing sheet, an oversized part, a
// failed save. The text is meant for the client ("the workbook reader's error text").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Cell names
// ---------------------------------------------------------------------------------------------

inline constexpr int kMaxRows = 1048576;  // rows 1..1048576 (zero-based 0..1048575)
inline constexpr int kMaxCols = 16384;    // columns A..XFD

// Zero-based column index to its letters: 0 "A", 25 "Z", 26 "AA", 16383 "XFD".
std::string column_name(int col);
// Zero-based (row, col) to a cell name: (0, 0) "A1", (6, 2) "C7".
std::string cell_name(int row, int col);

struct CellRef {
  int row = 0;  // zero-based
  int col = 0;  // zero-based
};
// Parses "B3" (letters case-insensitive, optional "$" before either part); nullopt when it is not a
// cell name inside the sheet's bounds.
std::optional<CellRef> parse_cell(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

using Rows = std::vector<std::vector<std::string>>;

// The displayed text of a named cell ("B3") in rows read from a sheet; empty when the sheet holds
// nothing there or the name is not a cell name.
std::string cell_text(const Rows& rows, std::string_view name);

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
class TooMuchToHold : public Error {
 public:
  TooMuchToHold(const std::string& text, std::size_t held) : Error(text), held_(held) {}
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
  Rows rows(std::string_view sheet = "Sheet1");
  // Releases the archive; later calls of rows() throw. Calling it again does nothing.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens, reads one sheet, closes.
Rows read_sheet(const std::string& path, std::string_view sheet = "Sheet1", ReadLimits limits = {});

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

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

enum class HAlign { General, Left, Center, Right, Fill, Justify, CenterAcross, Distributed };
enum class VAlign { Bottom, Top, Center, Justify, Distributed };

// A cell format. Colours are 0xRRGGBB.
struct Style {
  bool bold = false;
  bool italic = false;
  double font_size = 0;                  // points; 0 keeps the default (11)
  std::optional<std::uint32_t> font_color;
  int border = 0;                        // border style on all four sides: 0 none, 1 thin, 2 medium ...
  std::uint32_t border_color = 0x000000;
  std::optional<std::uint32_t> fill;     // solid background colour
  HAlign align = HAlign::General;
  VAlign valign = VAlign::Bottom;
  bool wrap = false;
  int rotation = 0;                      // degrees, -90..90, or 270 for stacked text
  std::string num_format;                // "" = General; "0.00", "#,##0", "0%", "000000", "dd/mm/yyyy"

  bool operator==(const Style&) const = default;
};

using StyleId = int;
inline constexpr StyleId kNoStyle = -1;

class Writer;

// One sheet of a Writer. Coordinates are zero-based (row, col); the *_at forms taking cell names
// ("B3", "A7", "C8") are the same operations. Single operations never throw: a write outside the
// sheet, an unknown style or a refused merge returns false and changes nothing, so that report
// writers can ignore them as they choose.
class Sheet {
 public:
  const std::string& name() const { return name_; }

  // Values. A write without a style keeps the style the cell already has; a write with one sets it.
  // Texts lose invalid UTF-8 and are cut to the 32767 characters a cell can hold. A number that is
  // not finite is written as a blank cell.
  bool set_text(int row, int col, std::string_view text, StyleId style = kNoStyle);
  bool set_number(int row, int col, double value, StyleId style = kNoStyle);
  // Removes the value; the style stays (or is set when given).
  bool set_blank(int row, int col, StyleId style = kNoStyle);
  // Sets the style of every cell of the rectangle, keeping values. Corners may come in any order;
  // rectangles of more than a million cells are refused.
  bool set_style(int first_row, int first_col, int last_row, int last_col, StyleId style);
  // Merges the rectangle (corners in any order). The merged cell shows the value and style of its
  // top-left cell. Refused: a single cell, and a rectangle overlapping an earlier merge.
  bool merge(int first_row, int first_col, int last_row, int last_col);
  // Width in character units of the columns first..last (any order).
  bool set_column_width(int first_col, int last_col, double width);
  // Height in points.
  bool set_row_height(int row, double height);

  bool set_text_at(std::string_view cell, std::string_view text, StyleId style = kNoStyle);
  bool set_number_at(std::string_view cell, double value, StyleId style = kNoStyle);
  bool set_blank_at(std::string_view cell, StyleId style = kNoStyle);
  bool set_style_at(std::string_view first, std::string_view last, StyleId style);
  bool merge_at(std::string_view first, std::string_view last);

 private:
  friend class Writer;
  struct Cell {
    enum class Kind { Blank, Text, Number } kind = Kind::Blank;
    std::string text;
    double number = 0;
    StyleId style = kNoStyle;
  };
  struct Range {
    int r1, c1, r2, c2;
  };
  Sheet(Writer* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  Cell* cell(int row, int col);
  bool style_ok(StyleId style) const;

  Writer* owner_;
  std::string name_;
  std::map<std::uint64_t, Cell> cells_;  // key row * kMaxCols + col: ascending row-major order
  std::vector<Range> merges_;
  std::map<int, double> widths_;
  std::map<int, double> heights_;
};

// A workbook being built. It starts with one empty sheet "Sheet1", as a new workbook in a
// spreadsheet program does.
class Writer {
 public:
  Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  StyleId add_style(const Style& style);

  // Appends a sheet. Names are 1 to 31 characters, without []:*?/\, not starting or ending with an
  // apostrophe, unique ignoring ASCII case; an invalid name throws Error.
  Sheet& add_sheet(std::string_view name);
  Sheet& sheet(std::size_t index);
  // nullptr when there is no sheet of that name.
  Sheet* find_sheet(std::string_view name);
  std::size_t sheet_count() const { return sheets_.size(); }
  // Renames the sheet at index under the rules of add_sheet (throws Error).
  void rename_sheet(std::size_t index, std::string_view name);
  // The sheet the workbook opens on (default the first). Out of range: ignored.
  void set_active(std::size_t index);
  std::size_t active() const { return active_; }

  // Writes the workbook to path: the folder is created first (with missing parents), the file is
  // written beside it under a temporary name and renamed into place, so a failed save leaves no
  // half-written file. Throws Error. The Writer stays usable and can be saved again.
  void save(const std::string& path) const;

 private:
  friend class Sheet;
  void check_name(std::string_view name, std::size_t except) const;

  std::vector<Style> styles_;
  std::vector<std::unique_ptr<Sheet>> sheets_;
  std::size_t active_ = 0;
};

}  // namespace cbt::util::xlsx
