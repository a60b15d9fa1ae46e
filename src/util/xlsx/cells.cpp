// Cell names: column letters, "B3" parsing, lookup of a named cell in read rows.
#include "util/xlsx/xlsx.hpp"

namespace cbt::util::xlsx {

// Letters have no zero digit, so each carry also subtracts 1. For col 27, 27 % 26 gives 'B', n
// becomes 27 / 26 - 1 = 0, and the last step puts 'A' in front: "AB".
std::string column_name(int col) {
  if (col < 0) return {};
  std::string out;
  int n = col;
  while (n > 25) {
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n = n / 26 - 1;
  }
  out.insert(out.begin(), static_cast<char>('A' + n));
  return out;
}

std::string cell_name(int row, int col) { return column_name(col) + std::to_string(row + 1); }

std::optional<CellRef> parse_cell(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '$') ++i;
  long col = 0;
  std::size_t letters = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 'A' + 1);
    // Stopping at the fourth letter keeps col small on long input. "ZZZ" (18278) gets past this
    // and is refused by the kMaxCols test below.
    if (++letters > 3) return std::nullopt;
    ++i;
  }
  if (letters == 0 || col > kMaxCols) return std::nullopt;
  if (i < s.size() && s[i] == '$') ++i;
  // With a leading zero refused, row is at least 1 after the loop, so row - 1 cannot go negative.
  if (i >= s.size() || s[i] == '0') return std::nullopt;
  long row = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    row = row * 10 + (s[i] - '0');
    // Tested at each digit, so a long run of digits cannot overflow row.
    if (row > kMaxRows) return std::nullopt;
  }
  return CellRef{static_cast<int>(row - 1), static_cast<int>(col - 1)};
}

std::string cell_text(const Rows& rows, std::string_view name) {
  auto ref = parse_cell(name);
  if (!ref || static_cast<std::size_t>(ref->row) >= rows.size()) return {};
  const auto& row = rows[static_cast<std::size_t>(ref->row)];
  if (static_cast<std::size_t>(ref->col) >= row.size()) return {};
  return row[static_cast<std::size_t>(ref->col)];
}

}  // namespace cbt::util::xlsx
