#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "container/container.hpp"
#include "domain/matrix.hpp"

namespace cbt::service {

std::shared_ptr<domain::MatrixService> NewMatrixService(const container::Repository& repo);

// With an injected clock (µs since the epoch) and host-name source.
std::shared_ptr<domain::MatrixService> NewMatrixService(std::function<std::int64_t()> now_us,
                                                        std::function<std::string()> host_name);

// The host name the operating system reports; "" when it cannot be read.
std::string HostName();

}  // namespace cbt::service
