/*
 * Declares the factory that builds a CheckAnswerRepository over a Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/check_answer.hpp"

namespace cbt::repository {

std::shared_ptr<domain::CheckAnswerRepository> NewCheckAnswerRepository(component::Db db);

}  // namespace cbt::repository
