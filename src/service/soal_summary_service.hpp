#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/soal_summary.hpp"

namespace cbt::service {

// Uses SoalSummaryRepository, SoalRepository, JawabanSoalRepository and DbRepository.
std::shared_ptr<domain::SoalSummaryService> NewSoalSummaryService(const container::Repository& repo);

}  // namespace cbt::service
