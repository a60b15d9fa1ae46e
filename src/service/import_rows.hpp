#pragma once
// The row policy shared by the participant, membership and room workbooks: row 1 is a header;
// each later row is taken until one whose stop cells are all empty or the end of the sheet; a row
// with fewer cells than the layout needs makes the whole workbook unfit. Empty rows after the
// last row holding a value (rows that only carry formatting) are not rows.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/xlsx/xlsx.hpp"

namespace cbt::service {

struct ImportRows {
  std::vector<const std::vector<std::string>*> rows;  // the taken rows, in sheet order
  bool unfit = false;                                 // a row had fewer than `columns` cells
};

// `stop` lists the zero-based cells that end the reading when all are empty.
ImportRows TakeImportRows(const util::xlsx::Rows& sheet, std::size_t columns, std::initializer_list<std::size_t> stop);

// The cell without white space at either end.
std::string_view TrimCell(std::string_view cell);

}  // namespace cbt::service
