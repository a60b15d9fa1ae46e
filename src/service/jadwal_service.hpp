#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/jadwal.hpp"

namespace cbt::service {

// Uses the schedule, attempt, special-list, session, bank, question, competence, subject,
// participant, group, event and administrator repositories, the general cache and the
// transaction opener of the filled record; the readiness check reads STORAGE_PATH.
std::shared_ptr<domain::JadwalService> NewJadwalService(const container::Repository& repo, const config::Config& cfg);

}  // namespace cbt::service
