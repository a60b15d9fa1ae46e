#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/jadwal_peserta_service.hpp"

namespace cbt::service {

// Uses the participant, schedule, attempt, membership, group, bank, subject and special-list
// repositories and the exam cache (when SERVER_CACHE_IN_EXAM_ENABLE is on).
std::shared_ptr<domain::JadwalPesertaService> NewJadwalPesertaService(const container::Repository& repo,
                                                                      const config::Config& cfg);

}  // namespace cbt::service
