#pragma once
#include <memory>

#include "component/db.hpp"
#include "config/config.hpp"
#include "domain/peserta.hpp"

namespace cbt::repository {

// Passwords are sealed with SECURITY_DB_TEXT_KEY of `cfg` whatever DB_SECURE_ENCRYPT says.
std::shared_ptr<domain::PesertaRepository> NewPesertaRepository(component::Db db, const config::Config& cfg);

}  // namespace cbt::repository
