#pragma once
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/banksoal.hpp"
#include "service/task_runner.hpp"

namespace cbt::service {

// Uses the bank, lineage, question, answer-key, subject, competence, administrator, media, paper,
// trash and transaction repositories of the filled record, the storage helper and the
// configuration (copied when built). `runner` starts the trash tasks (default: detached threads).
std::shared_ptr<domain::BanksoalService> NewBanksoalService(const container::Repository& repo,
                                                            const container::Helper& helper,
                                                            const config::Config& cfg, TaskRunner runner = {});

}  // namespace cbt::service
