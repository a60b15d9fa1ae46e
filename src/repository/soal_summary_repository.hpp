/*
 * Declares the factory that puts a SoalSummaryRepository on a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/soal_summary.hpp"

namespace cbt::repository {

std::shared_ptr<domain::SoalSummaryRepository> NewSoalSummaryRepository(component::Db db);

}  // namespace cbt::repository
