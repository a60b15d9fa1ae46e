/*
 * Declares the factory that builds a BanksoalChainRepository over a given Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/banksoal.hpp"

namespace cbt::repository {

std::shared_ptr<domain::BanksoalChainRepository> NewBanksoalChainRepository(component::Db db);

}  // namespace cbt::repository
