#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/jadwal_peserta.hpp"

namespace cbt::service {

// Uses the schedule, special-list and participant repositories of the filled record.
std::shared_ptr<domain::JadwalPesertaMasterService> NewJadwalPesertaMasterService(const container::Repository& repo);

}  // namespace cbt::service
