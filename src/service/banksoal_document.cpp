// The document imports and the single-bank archive of the bank service (service/banksoal_import.hpp
// holds the operations).
#include "service/banksoal_import.hpp"
#include "service/banksoal_service_impl.hpp"

namespace cbt::service {

// Forwards to a free function that picks the reader from the file name: a .zip starting with
// "CITRA_" is read as images, another .zip as an HTML page. An import that stores nothing throws
// instead of returning a list.
std::vector<dto::SkippedTable> banksoalService::Upload(const Context& ctx, const std::string& id,
                                                      const std::string& path) {
  return UploadBanksoalDocument(ctx, repoIc_, helperIc_, conf_, id, path);
}

// `docId` may be a bare id or a link: "/document/d/abc/edit" splits at slashes and its fourth
// part, "abc", is used.
std::vector<dto::SkippedTable> banksoalService::GoogleInsert(const Context& ctx, const std::string& id,
                                                            const std::string& docId) {
  return GoogleInsertBanksoal(ctx, repoIc_, helperIc_, conf_, id, docId);
}

std::string banksoalService::Backup(const Context& ctx, const std::string& id) {
  return BackupBanksoal(ctx, repoIc_, helperIc_, conf_, id);
}

// Unlike the other three, takes no bank id and passes no helpers on.
dto::RestoreResult banksoalService::Restore(const Context& ctx, const std::string& path) {
  return RestoreBanksoal(ctx, repoIc_, conf_, path);
}

}  // namespace cbt::service
