#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/monitor.hpp"

namespace cbt::service {

// Uses PesertaRepository, GroupRepository and CacheGeneralRepository of the filled record.
std::shared_ptr<domain::MonitorService> NewMonitorService(const container::Repository& repo);

}  // namespace cbt::service
