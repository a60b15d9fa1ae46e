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

namespace cbt::helper {

void RegisterDocumentReaders() {
  parse::Register(std::string(kWordJob), ReadWordJob, util::DocumentAnswerBound(MadeImagesBound));
  parse::Register(std::string(kHtmlPageJob), ReadHtmlPageJob, util::DocumentAnswerBound(MadeImagesBound));
  parse::Register(std::string(kImageZipJob), ReadImageZipJob, util::DocumentAnswerBound(MadeImagesBound));
  parse::Register(std::string(kGodocImagesJob), ReadGodocImagesJob, util::DocumentAnswerBound());
  parse::Register(std::string(kGodocReadJob), ReadGodocTablesJob, util::DocumentAnswerBound());
  parse::Register(std::string(util::xlsx::kImportSheetJob), util::xlsx::ReadImportSheetJob, util::DocumentAnswerBound());
}

}  // namespace cbt::helper
