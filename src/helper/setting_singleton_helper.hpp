#pragma once
// The settings copy: every settings row under "qorv-setting:" + code in the general cache.
#include <memory>

#include "container/container.hpp"
#include "domain/cache.hpp"
#include "domain/setting.hpp"

namespace cbt::helper {

// Uses SettingRepository and CacheGeneralRepository of the filled Repository record.
std::shared_ptr<domain::SettingSingletonHelper> NewSettingSingletonHelper(const container::Repository& repo);
std::shared_ptr<domain::SettingSingletonHelper> NewSettingSingletonHelper(
    std::shared_ptr<domain::SettingRepository> settings, std::shared_ptr<domain::CacheRepository> general);

}  // namespace cbt::helper
