/*
 * Declares the factory that wraps a database handle in an attempt repository.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/siswa_ujian.hpp"

namespace cbt::repository {

std::shared_ptr<domain::SiswaUjianRepository> NewSiswaUjianRepository(component::Db db);

}  // namespace cbt::repository
