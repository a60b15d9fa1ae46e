/*
 * Ties each document job name to the function that reads it, so that a job can be run by name.
 */
#include "helper/document_job.hpp"
#include "helper/godoc_processing_helper.hpp"
#include "helper/html_processing_helper.hpp"
#include "helper/parse_readers.hpp"
#include "helper/word_processing_helper.hpp"
#include "helper/zip_processing_helper.hpp"
#include "util/parse/parse.hpp"
#include "util/xlsx/import_sheet.hpp"

namespace cbt::helper {

// Names and readers must stay paired: a job is asked for by the same constant that is registered
// here, the import sheet's included.
void RegisterDocumentReaders() {
  parse::Register(std::string(kWordJob), ReadWordJob);
  parse::Register(std::string(kHtmlPageJob), ReadHtmlPageJob);
  parse::Register(std::string(kImageZipJob), ReadImageZipJob);
  parse::Register(std::string(kGodocImagesJob), ReadGodocImagesJob);
  parse::Register(std::string(kGodocReadJob), ReadGodocTablesJob);
  parse::Register(std::string(util::xlsx::kImportSheetJob), util::xlsx::ReadImportSheetJob);
}

}  // namespace cbt::helper
