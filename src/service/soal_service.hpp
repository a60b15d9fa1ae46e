#pragma once
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/soal_service.hpp"
#include "service/task_runner.hpp"

namespace cbt::service {

// Uses SoalRepository, JawabanSoalRepository, BanksoalRepository, CompetenceRepository,
// JawabanPesertaRepository, TrashRepository and DbRepository of the filled record, StorageHelper
// of the helpers and SERVER_ASSET_URL of the configuration (copied when built).
std::shared_ptr<domain::SoalService> NewSoalService(const container::Repository& repo, const container::Helper& helper,
                                                    const config::Config& cfg, TaskRunner runner = {});

}  // namespace cbt::service
