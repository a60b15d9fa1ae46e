/*
 * Declares the factory that builds a domain::JadwalRepository over a Db.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/jadwal.hpp"

namespace cbt::repository {

std::shared_ptr<domain::JadwalRepository> NewJadwalRepository(component::Db db);

}  // namespace cbt::repository
