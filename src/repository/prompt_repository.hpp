#pragma once
#include <memory>
#include <string>

#include "component/db.hpp"
#include "domain/prompt.hpp"

namespace cbt::repository {

std::shared_ptr<domain::PromptRepository> NewPromptRepository(component::Db db);
// `textKey` is the database-text key (Security.DbTextKey) the tools' texts are sealed with.
std::shared_ptr<domain::ToolRepository> NewToolRepository(component::Db db, std::string textKey);

}  // namespace cbt::repository
