#include "reader/jobs/document_job.hpp"
#include "reader/godoc/export.hpp"
#include "reader/html/page.hpp"
#include "reader/jobs/registry.hpp"
#include "reader/word/document.hpp"
#include "reader/zip/images.hpp"
#include "reader/pool/parse.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::helper {

void RegisterDocumentReaders() {
  parse::Register(std::string(kWordJob), ReadWordJob);
  parse::Register(std::string(kHtmlPageJob), ReadHtmlPageJob);
  parse::Register(std::string(kImageZipJob), ReadImageZipJob);
  parse::Register(std::string(kGodocImagesJob), ReadGodocImagesJob);
  parse::Register(std::string(kGodocReadJob), ReadGodocTablesJob);
  parse::Register(std::string(util::xlsx::kImportSheetJob), util::xlsx::ReadImportSheetJob);
}

}  // namespace cbt::helper
