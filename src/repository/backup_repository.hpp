/*
 * Declares the factory for backup records and restore steps over one Db.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/backup.hpp"

namespace cbt::repository {

std::shared_ptr<domain::BackupRepository> NewBackupRepository(component::Db db);

}  // namespace cbt::repository
