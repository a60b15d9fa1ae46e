/*
 * Declares the factory that builds a DeviceRepository over a Db handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/device.hpp"

namespace cbt::repository {

std::shared_ptr<domain::DeviceRepository> NewDeviceRepository(component::Db db);

}  // namespace cbt::repository
