#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/sesi_schedule.hpp"

namespace cbt::service {

// Uses the schedule, session, participant, bank, subject, group and special-list repositories and
// the transaction opener of the filled record.
std::shared_ptr<domain::SesiScheduleService> NewSesiScheduleService(const container::Repository& repo);

}  // namespace cbt::service
