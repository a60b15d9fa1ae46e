/*
 * Declares the factory that builds the service from repositories and helpers and returns it behind
 * its domain interface.
 */
#pragma once
#include <memory>

#include "container/container.hpp"
#include "domain/siswa_ujian_service.hpp"

namespace cbt::service {

std::shared_ptr<domain::SiswaUjianService> NewSiswaUjianService(const container::Repository& repo,
                                                                const container::Helper& helper);

}  // namespace cbt::service
