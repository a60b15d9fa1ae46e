/*
 * Declares the factory that builds a domain::HasilUjianRepository over a Db.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/hasil_ujian.hpp"

namespace cbt::repository {

std::shared_ptr<domain::HasilUjianRepository> NewHasilUjianRepository(component::Db db);

}  // namespace cbt::repository
