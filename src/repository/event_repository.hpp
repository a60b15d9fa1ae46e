/*
 * Declares the factory that builds an EventRepository over a Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/event.hpp"

namespace cbt::repository {

std::shared_ptr<domain::EventRepository> NewEventRepository(component::Db db);

}  // namespace cbt::repository
