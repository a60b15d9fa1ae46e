#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/media.hpp"

namespace cbt::service {

// Uses MediaRepository and StorageHelper; files are written below STORAGE_PATH (copied).
std::shared_ptr<domain::MediaService> NewMediaService(const container::Repository& repo,
                                                      const container::Helper& helper, const config::Config& cfg);

}  // namespace cbt::service
