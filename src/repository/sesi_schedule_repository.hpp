/*
 * Declares the factory that returns the `sesi_schedules` repository as its domain interface.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/sesi_schedule.hpp"

namespace cbt::repository {

std::shared_ptr<domain::SesiScheduleRepository> NewSesiScheduleRepository(component::Db db);

}  // namespace cbt::repository
