#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/peserta.hpp"

namespace cbt::service {

// Uses PesertaRepository, GroupRepository, AgamaRepository, JurusanRepository, TrashRepository
// and CacheGeneralRepository of the filled record, StorageHelper of the helpers and STORAGE_PATH
// of the configuration (copied when built).
std::shared_ptr<domain::PesertaService> NewPesertaService(const container::Repository& repo,
                                                          const container::Helper& helper, const config::Config& cfg);

// The text every reset of all logins must confirm.
inline constexpr const char* kResetAllLoginConfirm = "Gpch Xzfjbb Onuma";

}  // namespace cbt::service
