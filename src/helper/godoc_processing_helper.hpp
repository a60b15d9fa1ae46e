#pragma once
// The Google Docs reader: fetches a document through the Docs API (v1), authorised as a service
// account (a signed JWT exchanged for an access token, kept until shortly before it expires),
// downloads its inline images into the bank's media folder and reads its question tables (two
// columns, at least five rows: key values by position, the question row, the option rows).
// Run text is HTML-escaped. Endpoints come from the configuration so a local fake can stand in.
#include <memory>

#include "config/config.hpp"
#include "domain/document_reader.hpp"

namespace cbt::helper {

// With the import off the reader has no client and is never asked to read. With it on, a key
// file that cannot be read or is no service-account key throws domain::Failure: start-up fails.
std::shared_ptr<domain::GodocProcessingHelper> NewGodocProcessing(const config::Config& cfg);

}  // namespace cbt::helper
