/*
 * Declares the factory for the staff side's exam result service, which needs repositories, helpers
 * and the configured storage path.
 */
#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/hasil_ujian_service.hpp"

namespace cbt::service {

std::shared_ptr<domain::HasilUjianService> NewHasilUjianService(const container::Repository& repo,
                                                                const container::Helper& helper,
                                                                const config::Config& cfg);

}  // namespace cbt::service
