/*
 * Declares the factory that builds a BanksoalSummaryRepository over a given Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/banksoal_summary.hpp"

namespace cbt::repository {

std::shared_ptr<domain::BanksoalSummaryRepository> NewBanksoalSummaryRepository(component::Db db);

}  // namespace cbt::repository
