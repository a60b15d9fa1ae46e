/*
 * Loads one sheet's rows in two separately guarded steps, opening and then reading.
 */
#include "util/xlsx/import_sheet.hpp"

#include <optional>

#include "util/hai/hai.hpp"

namespace cbt::util::xlsx {

Rows read_import_sheet(const Context& ctx, const std::string& path, std::string_view open_tag,
                       std::string_view read_tag) {
  // Empty at first, so the Reader can be built inside one try block and outlive it for the next.
  std::optional<Reader> book;
  try {
    book.emplace(path);
  } catch (const std::exception& e) {
    hai::Error(ctx, open_tag, e.what());
    throw;
  }
  Rows rows;
  try {
    rows = book->rows("Sheet1");
  } catch (const std::exception& e) {
    hai::Error(ctx, read_tag, e.what());
    throw;
  }
  book->close();
  return rows;
}

}  // namespace cbt::util::xlsx
