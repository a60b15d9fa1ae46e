#pragma once
#include <memory>

#include "component/db.hpp"
#include "config/config.hpp"
#include "domain/cache.hpp"
#include "domain/peserta.hpp"

namespace cbt::repository {

// Passwords are sealed with SECURITY_DB_TEXT_KEY of `cfg` whatever DB_SECURE_ENCRYPT says. The
// sessions a write ends have their entries dropped from `cache`, the general cache.
std::shared_ptr<domain::PesertaRepository> NewPesertaRepository(component::Db db, const config::Config& cfg,
                                                                std::shared_ptr<domain::CacheRepository> cache);

}  // namespace cbt::repository
