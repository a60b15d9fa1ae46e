#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/setting_service.hpp"

namespace cbt::service {

// The package item QORV_VERSION and the server information share this text.
std::string_view QorvVersion();

// Uses SettingRepository, the settings copy (SettingSingletonHelper) and StorageHelper; reads
// SERVER_ASSET_URL, STORAGE_PATH, SERVER_WS_ACTIVE and OPEN_AI_ACTIVE from the configuration (copied).
std::shared_ptr<domain::SettingService> NewSettingService(const container::Repository& repo,
                                                          const container::Helper& helper,
                                                          const config::Config& cfg);

}  // namespace cbt::service
