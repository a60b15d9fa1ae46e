#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/jurusan.hpp"

namespace cbt::service {

// Uses JurusanRepository of the filled record.
std::shared_ptr<domain::JurusanService> NewJurusanService(const container::Repository& repo);

}  // namespace cbt::service
