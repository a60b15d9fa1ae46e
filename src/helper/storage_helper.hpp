#pragma once
// The storage helper over the configuration's storage folder (STORAGE_PATH) and public base URL
// (SERVER_ASSET_URL).
#include <memory>

#include "config/config.hpp"
#include "domain/storage.hpp"

namespace cbt::helper {

// `cfg` must outlive the helper (the process-wide configuration does).
std::shared_ptr<domain::StorageHelper> NewStorageHelper(const config::Config& cfg);

// The bank code as one file-name element: separators, NUL and control bytes become "_", and the
// text is cut to at most 120 bytes (at a character boundary).
std::string SafeFileElement(std::string_view code);

}  // namespace cbt::helper
