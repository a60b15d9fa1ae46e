/*
 * Declares the factory that builds a domain::JadwalPesertaRepository over a Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/jadwal_peserta.hpp"

namespace cbt::repository {

std::shared_ptr<domain::JadwalPesertaRepository> NewJadwalPesertaRepository(component::Db db);

}  // namespace cbt::repository
