#pragma once
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/soal_service.hpp"

namespace cbt::service {

// Runs a task off the request path; it must not throw. The default starts a detached thread.
using TaskRunner = std::function<void(std::function<void()>)>;

// Uses SoalRepository, JawabanSoalRepository, BanksoalRepository, CompetenceRepository,
// JawabanPesertaRepository, TrashRepository and DbRepository of the filled record, StorageHelper
// of the helpers and SERVER_ASSET_URL of the configuration (copied when built).
std::shared_ptr<domain::SoalService> NewSoalService(const container::Repository& repo, const container::Helper& helper,
                                                    const config::Config& cfg, TaskRunner runner = {});

}  // namespace cbt::service
