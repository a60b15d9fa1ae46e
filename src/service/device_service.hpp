#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/device.hpp"

namespace cbt::service {

// Uses DeviceRepository, CacheGeneralRepository and the settings copy (SettingSingletonHelper:
// VERIFIED_DEVICE, BROWSER_ALLOW_TYPE) of the filled records.
std::shared_ptr<domain::DeviceService> NewDeviceService(const container::Repository& repo,
                                                        const container::Helper& helper);

// Midnight of the current local day, as an instant in microseconds.
std::int64_t LocalMidnightUs(std::int64_t nowUs);

}  // namespace cbt::service
