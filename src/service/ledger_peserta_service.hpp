/*
 * Declares the factory of the participants' ledger service; callers see only the domain interface,
 * while the implementing class stays private to its source file.
 */
#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/ledger_peserta.hpp"

namespace cbt::service {

std::shared_ptr<domain::LedgerPesertaService> NewLedgerPesertaService(const container::Repository& repo,
                                                                      const container::Helper& helper,
                                                                      const config::Config& cfg);

}  // namespace cbt::service
