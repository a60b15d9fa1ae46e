#pragma once
// Participant sessions: the login on an admitted device, the session check that the participant
// guard and the participant websocket run on every request, the logout and the automatic block.
#include <string>

#include "dto/auth_peserta_dto.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// The block reason of a participant whose exam client left the exam application too often.
inline constexpr const char* kCounterBlockReason = "Terdeteksi keluar dari aplikasi ujian";

// Failures are thrown: the named domain errors of each operation, domain::Failure otherwise.
class AuthPesertaService {
 public:
  virtual ~AuthPesertaService() = default;
  // Login: credentials, active account, the once-only rule, device admission; then a new session
  // replacing the previous one. ErrPesertaAuthPFailed for unknown credentials.
  virtual dto::AuthPesertaRes Authenticate(const Context& ctx, const dto::AuthPesertaReq& req) = 0;
  // Blocks the participant (status 0, reason, time), ends his session and releases his devices;
  // answers the block reason.
  virtual std::string CounterBlock(const Context& ctx, const std::string& pesertaId) = 0;
  // Logout of the participant of the request ("x-peserta"); while he has a running attempt and the
  // logout code is active, `code` must be the logout code (ErrLogoutCodeInvalid).
  virtual void RevokeToken(const Context& ctx, const std::string& code) = 0;
  // The participant holding the raw session token; a record with every field empty when nobody
  // holds it or a lookup fails. Never throws.
  virtual dto::PesertaData ValidateToken(const Context& ctx, const std::string& token) = 0;
};

}  // namespace cbt::domain
