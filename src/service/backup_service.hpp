#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/backup.hpp"

namespace cbt::service {

// Uses the repositories of the seventeen master tables and of the seven exam transaction tables,
// BackupRepository, DbRepository, the general cache, the storage helper, the settings copy and the
// role permission service (reloaded after a restore). Built after RoleMenuService.
// Takes the lock every restore takes first (BackupRepository::LockRestoreTx) in `tx`, waiting for
// the restore that holds it within the context's deadline; past that, throws ErrRestoreRunning.
void LockRestoreOrRefuse(const Context& ctx, domain::BackupRepository& backups, domain::Tx& tx);

std::shared_ptr<domain::BackupService> NewBackupService(const container::Repository& repo,
                                                        const container::Helper& helper,
                                                        const container::Service& services,
                                                        const config::Config& cfg);

}  // namespace cbt::service
