#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/banksoal_summary.hpp"

namespace cbt::service {

// Uses BanksoalSummaryRepository, SoalSummaryRepository, BanksoalRepository, MatpelRepository,
// SoalRepository, StorageHelper (public URLs) and STORAGE_PATH (the workbook).
std::shared_ptr<domain::BanksoalSummaryService> NewBanksoalSummaryService(const container::Repository& repo,
                                                                          const container::Helper& helper,
                                                                          const config::Config& cfg);

}  // namespace cbt::service
