#pragma once
// The one door of every Excel import: "Sheet1" of an uploaded workbook, read in a parse worker
// (reader/pool/parse.hpp) within bounds an import's workbook never comes near (cells, XML elements
// of a part, the text the sheet shows against the workbook's size).
#include <cstdint>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "reader/xlsx/workbook.hpp"

namespace cbt::reader::xlsx {

// The job kind of the reading, and its reader as the parse workers run it: the workbook's path and
// the sheet's name in; the rows, or the workbook reader's error of the step that failed, out.
inline constexpr std::string_view kImportSheetJob = "document.workbook";
std::string ReadImportSheetJob(std::string_view input);

// What an import's workbook may make the reader build; the rows may hold no more than
// domain::DocumentHeldBound of the workbook's size as uploaded (no such bound without it).
ReadLimits ImportSheetLimits();
ReadLimits ImportSheetLimits(std::uint64_t uploadedBytes);

// "Sheet1" of an uploaded workbook, for the Excel imports: a failure to open the file or to read
// the sheet is logged under the caller's tag for that step and thrown on (Error, the reader's own
// text); a worker that met its limit is refused by name (reader/pool/document_run.hpp).
util::xlsx::Rows read_import_sheet(const Context& ctx, const std::string& path, std::string_view open_tag,
                       std::string_view read_tag);

}  // namespace cbt::reader::xlsx
