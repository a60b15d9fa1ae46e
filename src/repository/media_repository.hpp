/*
 * Declares the factory for the media repository over a database handle.
 */
#pragma once
#include <memory>

#include "component/db.hpp"
#include "domain/media.hpp"

namespace cbt::repository {

std::shared_ptr<domain::MediaRepository> NewMediaRepository(component::Db db);

}  // namespace cbt::repository
