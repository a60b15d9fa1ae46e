#pragma once
// The participant's own operations on his attempt: enrolment, the inquiry before the start, the
// start, the parts of a blueprint exam and the finish. Each works for the participant of the
// request ("x-peserta").
#include "dto/ujian_peserta_dto.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// Failures are thrown: ErrUjianNotFound, ErrTokenInvalid, ErrBanksoalNotFound, ErrSesiInvalid,
// ErrRaceConditionError, the formatted finish refusal, and domain::Failure for lookups and writes.
class SiswaUjianPesertaService {
 public:
  virtual ~SiswaUjianPesertaService() = default;
  // Closes the running attempt once the schedule's minimum working time has passed.
  virtual void Finish(const Context& ctx) = 0;
  // Today's unfinished attempt on an active schedule; can_start once its start has passed.
  virtual dto::InquiryData Index(const Context& ctx) = 0;
  virtual void NextPart(const Context& ctx) = 0;
  virtual void ReleaseTransition(const Context& ctx) = 0;
  // Starts the attempt that the last inquiry found startable.
  virtual void Start(const Context& ctx) = 0;
  // Enrols in an offered schedule; an existing attempt there is kept and is a success.
  virtual void Store(const Context& ctx, const dto::EnrollReq& req) = 0;
};

}  // namespace cbt::domain
