#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/shortcut.hpp"

namespace cbt::service {

// Uses ShortcutRepository and StorageHelper.
std::shared_ptr<domain::ShortcutService> NewShortcutService(const container::Repository& repo,
                                                            const container::Helper& helper,
                                                            const config::Config& cfg);

}  // namespace cbt::service
