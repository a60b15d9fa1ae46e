/*
 * Selects the data rows of a parsed sheet and trims cell text; the selected rows are pointers into
 * the caller's sheet, which must outlive them unchanged.
 */
#include "service/import_rows.hpp"

#include <algorithm>

namespace cbt::service {
namespace {

bool blank(const std::vector<std::string>& cells) {
  return std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); });
}

}  // namespace

ImportRows TakeImportRows(const util::xlsx::Rows& sheet, std::size_t columns, std::initializer_list<std::size_t> stop) {
  ImportRows out;
  std::size_t end = sheet.size();
  while (end > 1 && blank(sheet[end - 1])) --end;
  for (std::size_t r = 1; r < end; ++r) {
    const auto& cells = sheet[r];
    // Checked before the stop cells are read, so `cells[c]` stays in range as long as every stop
    // index is below `columns`.
    if (cells.size() < columns) {
      out.unfit = true;
      out.rows.clear();
      return out;
    }
    // An empty stop list also counts as all empty, so no row would be taken.
    if (std::all_of(stop.begin(), stop.end(), [&](std::size_t c) { return cells[c].empty(); })) break;
    out.rows.push_back(&cells);
  }
  return out;
}

std::string_view TrimCell(std::string_view cell) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = cell.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // For " ab " b is 1 and the last kept index 2, giving length 2.
  return cell.substr(b, cell.find_last_not_of(ws) - b + 1);
}

}  // namespace cbt::service
