#pragma once
// Server information: the server's clock, host name and version.
#include "dto/matrix_data.hpp"
#include "util/context.hpp"

namespace cbt::domain {

class MatrixService {
 public:
  virtual ~MatrixService() = default;
  // Never fails: an unreadable host name reads as "".
  virtual dto::MatrixData Index(const Context& ctx) = 0;
};

}  // namespace cbt::domain
