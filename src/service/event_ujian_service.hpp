#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/event_service.hpp"

namespace cbt::service {

// Uses the event, schedule, session, participant, group and room repositories and StorageHelper.
std::shared_ptr<domain::EventService> NewEventUjianService(const container::Repository& repo,
                                                          const container::Helper& helper);

}  // namespace cbt::service
