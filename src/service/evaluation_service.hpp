#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/evaluation.hpp"
#include "reader/pictures/paper_scan.hpp"

namespace cbt::service {

// Uses JawabanPesertaRepository, SiswaUjianRepository, HasilUjianRepository,
// CheckAnswerRepository, BanksoalRepository, MatpelRepository, SoalRepository,
// JawabanSoalRepository, CompetenceRepository, DbRepository and CacheGeneralRepository of the
// filled record, the StorageHelper, and the AI and storage settings. The OpenAI-compatible client
// is built here once and shared by every request.
std::shared_ptr<domain::EvaluationService> NewEvaluationService(const container::Repository& repo,
                                                                const container::Helper& helper,
                                                                const config::Config& cfg,
                                                                reader::pictures::PaperScanLimits scanLimits = {});

}  // namespace cbt::service
