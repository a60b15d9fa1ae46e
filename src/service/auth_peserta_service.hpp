#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/auth_peserta.hpp"

namespace cbt::service {

// Uses PesertaRepository, DeviceRepository, SiswaUjianRepository, the general cache, the settings
// copy, StorageHelper and the device admission of DeviceService (built before this one).
std::shared_ptr<domain::AuthPesertaService> NewAuthPesertaService(const container::Repository& repo,
                                                                  const container::Helper& helper,
                                                                  const container::Service& services);

}  // namespace cbt::service
