#pragma once
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::util::xlsx {

// "Sheet1" of an uploaded workbook, for the Excel imports: a failure to open the file or to read
// the sheet is logged under the caller's tag for that step and thrown on.
Rows read_import_sheet(const Context& ctx, const std::string& path, std::string_view open_tag,
                       std::string_view read_tag);

}  // namespace cbt::util::xlsx
