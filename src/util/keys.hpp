#pragma once
// Start-up check of the two cipher keys held in configuration.
#include "config/config.hpp"

namespace cbt::util {

// Throws domain::Failure naming the setting (never its value) when SECURITY_BACKUP_KEY is not
// 16 bytes or SECURITY_DB_TEXT_KEY is not 32 bytes. An empty key is refused like any other
// wrong length: there is no built-in key to fall back on.
void CheckKeys(const config::Config& cfg);

}  // namespace cbt::util
