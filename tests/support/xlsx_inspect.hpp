#pragma once
// Reads a saved .xlsx back for tests, with what the production reader does not show: the stored
// type of every cell (number or text), its fill colour, rotation and wrapping, merged ranges,
// column widths, row heights, sheet names and which sheet the workbook opens on.
//
//   auto wb = cbt::test::xlsx::inspect(path);
//   const auto& s = wb.sheet("Hasil 1");
//   EXPECT_EQ(s.text("B3"), "Jurusan");
//   EXPECT_EQ(s.at("G10").type, Cell::Type::Number);
//   EXPECT_EQ(s.at("G10").fill, 0xC7FFCCu);
//   EXPECT_TRUE(s.merged("A7:A8"));
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cbt::test::xlsx {

struct Cell {
  enum class Type { Blank, Number, Text, Bool, Error } type = Type::Blank;
  std::string text;  // the text, or the number as stored ("12", "0.5")
  double number = 0;
  std::optional<std::uint32_t> fill;  // solid fill 0xRRGGBB
  int rotation = 0;
  bool wrap = false;
  bool border = false;  // a border on all four sides
  bool bold = false;
};

struct Sheet {
  std::string name;
  std::map<std::string, Cell> cells;             // by cell name ("A1"); styled blanks too
  std::vector<std::string> merges;               // "A7:A8", in file order
  std::map<int, double> widths;                  // zero-based column -> width in characters
  std::map<int, double> heights;                 // one-based row -> height in points

  // The cell (a blank one when absent).
  const Cell& at(std::string_view name) const;
  const std::string& text(std::string_view name) const { return at(name).text; }
  bool merged(std::string_view range) const;
  // Width of the column named by letters ("G"); 0 when not set.
  double width(std::string_view letters) const;
  double height(int row) const;
  // The number of the last row holding a value (1-based); 0 for an empty sheet.
  int last_row() const;
};

struct Workbook {
  std::vector<Sheet> sheets;
  std::size_t active = 0;  // index of the sheet the workbook opens on

  std::vector<std::string> names() const;
  // Throws std::out_of_range when there is no such sheet.
  const Sheet& sheet(std::string_view name) const;
  const Sheet& active_sheet() const { return sheets.at(active); }
};

// Throws std::runtime_error when the file is no readable workbook.
Workbook inspect(const std::string& path);

}  // namespace cbt::test::xlsx
