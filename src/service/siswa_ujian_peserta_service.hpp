#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/siswa_ujian_peserta.hpp"

namespace cbt::service {

// Uses the participant, attempt, schedule, bank, subject, competence, session, special-list,
// membership and group repositories, the general cache, TokenHelper and the closing of an exam
// (EvaluationHelper). One instance per process: it holds the duplicate-request guard.
std::shared_ptr<domain::SiswaUjianPesertaService> NewSiswaUjianPesertaService(const container::Repository& repo,
                                                                              const container::Helper& helper);

}  // namespace cbt::service
