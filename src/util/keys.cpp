/*
 * Checks the byte lengths of two configured keys and throws at the first misfit. The message
 * carries lengths only, so it can be logged without showing the key.
 */
#include "util/keys.hpp"

#include <string>

#include "domain/errors.hpp"

namespace cbt::util {
namespace {
void check(const std::string& key, std::size_t want, const char* setting, const char* purpose) {
  if (key.size() == want) return;
  std::string got = key.empty() ? "it is empty" : "it has " + std::to_string(key.size()) + " bytes";
  throw domain::Failure(std::string(setting) + " must be exactly " + std::to_string(want) + " bytes (" + purpose +
                        "); " + got);
}
}  // namespace

void CheckKeys(const config::Config& cfg) {
  // Checked first: when both keys are wrong, only this one is reported.
  check(cfg.Security.BackupKey, 16, "SECURITY_BACKUP_KEY", "AES-128 key of backup payloads");
  check(cfg.Security.DbTextKey, 32, "SECURITY_DB_TEXT_KEY", "AES-256 key of question texts at rest");
}

}  // namespace cbt::util
