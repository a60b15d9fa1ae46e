#pragma once
// The Google Docs reader: fetches a document through the Docs API (v1), authorised as a service
// account (a signed JWT exchanged for an access token, kept until shortly before it expires),
// downloads its inline images into the bank's media folder and reads its question tables (two
// columns, at least five rows: key values by position, the question row, the option rows).
// Run text is HTML-escaped. Endpoints come from the configuration so a local fake can stand in.
//
// The fetches stay in the server; the export's JSON is read in a parse worker
// (reader/jobs/document_job.hpp), bounded in what it may make the reader build.
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "domain/document_reader.hpp"

namespace cbt::reader::godoc {

// With the import off the reader has no client and is never asked to read. With it on, a key
// file that cannot be read or is no service-account key throws domain::Failure: start-up fails.
std::shared_ptr<domain::GodocProcessingHelper> NewGodocProcessing(const config::Config& cfg);

// The readers of the job kinds kGodocImagesJob and kGodocReadJob, as the parse workers run them.
std::string ReadGodocImagesJob(std::string_view input);
std::string ReadGodocTablesJob(std::string_view input);

}  // namespace cbt::reader::godoc
