/*
 * Declares the factory that gives callers the participant-answer repository over a database
 * handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/jawaban_peserta.hpp"

namespace cbt::repository {

std::shared_ptr<domain::JawabanPesertaRepository> NewJawabanPesertaRepository(component::Db db);

}  // namespace cbt::repository
