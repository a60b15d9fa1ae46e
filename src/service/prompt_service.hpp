#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/prompt.hpp"

namespace cbt::service {

// Uses PromptRepository, ToolRepository, BanksoalRepository, DbRepository, SoalRepository and
// JawabanSoalRepository; builds the shared OpenAI-compatible client from cfg.OpenAI.
std::shared_ptr<domain::PromptService> NewPromptService(const container::Repository& repo, const config::Config& cfg);

}  // namespace cbt::service
