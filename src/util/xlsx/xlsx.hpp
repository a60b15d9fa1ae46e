#pragma once
// Excel workbooks: what the writer of generated reports (a small layer over libxlsxwriter) and the
// reader of uploads (reader/xlsx) share, cell names and rows, and the writer itself.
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
