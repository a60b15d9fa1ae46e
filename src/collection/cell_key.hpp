#pragma once
// Keys of the stored answer forms: ordinal keys ("0", "1", ...) and table cell keys ("row_column").
#include <string>
#include <string_view>

namespace cbt::collection {

inline std::string CellKey(long r, long c) { return std::to_string(r) + "_" + std::to_string(c); }

// True when `cell` is the canonical key of a cell inside a table of `rows` x `cols` ("1_2", never
// "01_2"). Readers walk the cells a stored table holds with it instead of every row and column, so
// a huge stored size costs nothing.
inline bool InGrid(std::string_view cell, long rows, long cols) {
  const auto us = cell.find('_');
  if (us == std::string_view::npos) return false;
  auto num = [](std::string_view t, long& out) {
    if (t.empty() || t.size() > 9 || (t.size() > 1 && t[0] == '0')) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  long r = 0, c = 0;
  return num(cell.substr(0, us), r) && num(cell.substr(us + 1), c) && r < rows && c < cols;
}

}  // namespace cbt::collection
