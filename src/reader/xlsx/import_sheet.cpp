/*
 * Reads one sheet of a workbook inside a parse job and hands its rows back to the caller. The
 * calling side encodes path and sheet name, runs the job, then decodes the answer; the job side
 * opens the workbook under limits scaled to its size and encodes either rows or an error text.
 * Both sides share one byte layout, so a change to the order of fields on one side needs the same
 * change on the other.
 */
#include "reader/xlsx/import_sheet.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "domain/document_bounds.hpp"

#include "reader/pool/document_run.hpp"
#include "util/hai/hai.hpp"
#include "reader/pool/parse.hpp"

namespace cbt::reader::xlsx {
namespace {

// Leads each answer: after kRows come a row count and the rows, after the other two a single error
// text.
enum Ending : std::uint64_t { kRows = 0, kOpenFailed = 1, kReadFailed = 2 };

}  // namespace

ReadLimits ImportSheetLimits() { return ImportSheetLimits(SIZE_MAX); }

ReadLimits ImportSheetLimits(std::uint64_t uploadedBytes) {
  ReadLimits l;
  l.max_held = static_cast<std::size_t>(domain::DocumentHeldBound(uploadedBytes));
  l.max_cells = 2'000'000;  // an import of 15,000 participants fills some 100,000
  l.max_elements = 2'000'000;
  l.max_attributes = 6'000'000;  // a cell carries up to three ("r", "s", "t")
  l.text_factor = 8;
  l.text_floor = 16u << 20;
  return l;
}

std::string ReadImportSheetJob(std::string_view input) {
  pool::Decoder in(input);
  const std::string path = in.str();
  const std::string sheet = in.str();
  pool::Encoder out;
  // Optional so that opening has its own try block, and its own ending, while the reader outlives
  // that block.
  std::optional<Reader> book;
  // The rows may hold as much as the workbook's own size allows, as it was uploaded.
  const std::uint64_t uploaded = pool::InputSize(path);
  try {
    book.emplace(path, ImportSheetLimits(uploaded));
  } catch (const util::xlsx::Error& e) {
    return std::move(out.u64(kOpenFailed).str(e.what())).bytes();
  }
  util::xlsx::Rows rows;
  try {
    rows = book->rows(sheet);
  } catch (const TooMuchToHold& e) {
    // Must not return: control would run on and answer zero rows as a success.
    domain::RefuseDocument(domain::ErrDocumentTooMuchToHold,
                           std::to_string(e.held()) + " bytes of rows from " + std::to_string(uploaded) +
                               " bytes uploaded (at most " + std::to_string(domain::DocumentHeldBound(uploaded)) + ")");
  } catch (const util::xlsx::Error& e) {
    return std::move(out.u64(kReadFailed).str(e.what())).bytes();
  }
  book->close();
  out.u64(kRows).u64(rows.size());
  for (const auto& row : rows) out.strs(row);
  return std::move(out).bytes();
}

util::xlsx::Rows read_import_sheet(const Context& ctx, const std::string& path, std::string_view open_tag,
                       std::string_view read_tag) {
  const std::string answer = hai::Logged(ctx, read_tag, [&] {
    struct stat st {};
    // A failed stat counts as 0 bytes and the job is still submitted.
    const std::uint64_t bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return pool::RunDocumentJob(ctx, kImportSheetJob, pool::Encoder().str(path).str("Sheet1").bytes(), path, bytes);
  });
  pool::Decoder in(answer);
  const std::uint64_t ending = in.u64();
  if (ending != kRows) {
    const std::string text = in.str();
    // Any ending but kOpenFailed logs under read_tag.
    hai::Error(ctx, ending == kOpenFailed ? open_tag : read_tag, text);
    throw util::xlsx::Error(text);
  }
  util::xlsx::Rows rows(in.count(8));
  // no more cells than the reading was bounded to
  std::uint64_t cells = 0;
  for (auto& row : rows) {
    row = in.strs();
    // Checked after each row: a total of exactly 2,000,000 passes, 2,000,001 throws.
    if ((cells += row.size()) > ImportSheetLimits().max_cells) throw util::xlsx::Error("the sheet answered more cells than it may hold");
  }
  return rows;
}

}  // namespace cbt::reader::xlsx
