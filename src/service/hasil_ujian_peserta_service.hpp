/*
 * Declares the factory for the service that lists a participant's own viewable results.
 */
#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/hasil_ujian.hpp"

namespace cbt::service {

std::shared_ptr<domain::HasilUjianPesertaService> NewHasilUjianPesertaService(const container::Repository& repo);

}  // namespace cbt::service
