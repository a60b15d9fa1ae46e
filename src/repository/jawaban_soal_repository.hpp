#pragma once
#include <memory>

#include "component/db.hpp"
#include "config/config.hpp"
#include "domain/soal_repository.hpp"

namespace cbt::repository {

// DB_SECURE_ENCRYPT and SECURITY_DB_TEXT_KEY of the configuration are read from `cfg`.
std::shared_ptr<domain::JawabanSoalRepository> NewJawabanSoalRepository(component::Db db, const config::Config& cfg);

}  // namespace cbt::repository
