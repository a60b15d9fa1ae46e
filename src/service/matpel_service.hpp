#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/matpel.hpp"

namespace cbt::service {

// Uses MatpelRepository, JurusanRepository, AgamaRepository and UserRepository of the filled
// record.
std::shared_ptr<domain::MatpelService> NewMatpelService(const container::Repository& repo);

}  // namespace cbt::service
