/*
 * Ties each document job kind to the function that answers it in a parse worker and to a bound for
 * its answer.
 */
#include "reader/jobs/document_job.hpp"
#include "reader/jobs/archive.hpp"
#include "reader/pool/document_run.hpp"
#include "reader/godoc/export.hpp"
#include "reader/html/page.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/word/document.hpp"
#include "reader/zip/images.hpp"
#include "reader/pool/parse.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::reader::jobs {

// Runs as the middle step of RegisterReaders, so a new document kind added here reaches both the
// server and its worker mode.
void RegisterDocumentReaders() {
  pool::Register(std::string(kWordJob), word::ReadWordJob, pool::DocumentAnswerBound(MadeImagesBound));
  pool::Register(std::string(kHtmlPageJob), html::ReadHtmlPageJob, pool::DocumentAnswerBound(MadeImagesBound));
  pool::Register(std::string(kImageZipJob), zip::ReadImageZipJob, pool::DocumentAnswerBound(MadeImagesBound));
  // From here on the kinds take DocumentAnswerBound's default, while the three above pass it
  // MadeImagesBound.
  pool::Register(std::string(kGodocImagesJob), godoc::ReadGodocImagesJob, pool::DocumentAnswerBound());
  pool::Register(std::string(kGodocReadJob), godoc::ReadGodocTablesJob, pool::DocumentAnswerBound());
  pool::Register(std::string(xlsx::kImportSheetJob), xlsx::ReadImportSheetJob, pool::DocumentAnswerBound());
}

}  // namespace cbt::reader::jobs
