#pragma once
// The participant session check, as the participant guard sees it. The participant subsystem
// implements this service (and adds its sign-in, sign-out and block operations here).
#include <string>

#include "dto/response.hpp"
#include "util/context.hpp"

namespace cbt::domain {

class AuthPesertaService {
 public:
  virtual ~AuthPesertaService() = default;
  // The participant holding the raw session token; a record with every field empty when nobody
  // holds it or a lookup fails. Never throws.
  virtual dto::PesertaData ValidateToken(const Context& ctx, const std::string& token) = 0;
};

}  // namespace cbt::domain
