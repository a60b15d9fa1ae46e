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

void RegisterDocumentReaders() {
  reader::pool::Register(std::string(kWordJob), reader::word::ReadWordJob, reader::pool::DocumentAnswerBound(MadeImagesBound));
  reader::pool::Register(std::string(kHtmlPageJob), reader::html::ReadHtmlPageJob, reader::pool::DocumentAnswerBound(MadeImagesBound));
  reader::pool::Register(std::string(kImageZipJob), reader::zip::ReadImageZipJob, reader::pool::DocumentAnswerBound(MadeImagesBound));
  reader::pool::Register(std::string(kGodocImagesJob), reader::godoc::ReadGodocImagesJob, reader::pool::DocumentAnswerBound());
  reader::pool::Register(std::string(kGodocReadJob), reader::godoc::ReadGodocTablesJob, reader::pool::DocumentAnswerBound());
  reader::pool::Register(std::string(reader::xlsx::kImportSheetJob), reader::xlsx::ReadImportSheetJob, reader::pool::DocumentAnswerBound());
}

}  // namespace cbt::reader::jobs
