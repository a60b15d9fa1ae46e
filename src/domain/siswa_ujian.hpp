#pragma once
// Attempts: one participant's attempt at one schedule ("siswa_ujians"), with the bank chosen for
// him at enrolment, its start and end texts, the time left, the paper part now shown and its state.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/response.hpp"
#include "dto/siswa_ujian_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// States of an attempt; they only rise (an administrator's reset deletes the attempt instead).
inline constexpr std::int64_t kUjianEnrolled = 0;
inline constexpr std::int64_t kUjianStarted = 1;
inline constexpr std::int64_t kUjianFinished = 3;

// Time texts (MulaiUjian, MulaiUjianShadow, SelesaiUjian) read "2024-03-07 09:05:03", local time.
struct SiswaUjian {
  std::string Id;  // random UUID
  std::string PesertaId;
  std::string JadwalId;
  std::string BanksoalId;      // the first fitting bank of the schedule; never changes
  NullString MulaiUjian;       // enrolment time, then the start time
  NullString MulaiUjianShadow; // the start working time counts from; moved by a schedule's pause
  NullString SelesaiUjian;     // NULL until the attempt is closed
  std::int64_t SisaWaktu = 0;  // seconds left
  std::int64_t StatusUjian = 0;
  std::int64_t OutUjianCounter = 0;
  std::int64_t LastPart = 0;          // from 1
  bool TransitionState = false;       // a pause between two parts is running
  std::int64_t TransitionStart = 0;   // Unix seconds at which it began; 0 when none
  NullString Token;                   // the exam token of the enrolment; NULL when none was asked
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(SiswaUjian,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(MulaiUjian, "mulai_ujian", ""),
  CBT_FIELD(MulaiUjianShadow, "mulai_ujian_shadow", ""),
  CBT_FIELD(SelesaiUjian, "selesai_ujian", ""),
  CBT_FIELD(SisaWaktu, "sisa_waktu", ""),
  CBT_FIELD(StatusUjian, "status_ujian", ""),
  CBT_FIELD(OutUjianCounter, "out_ujian_counter", ""),
  CBT_FIELD(LastPart, "last_part", ""),
  CBT_FIELD(TransitionState, "transition_state", ""),
  CBT_FIELD(TransitionStart, "transition_start", ""),
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// One local calendar day as instants: [Start, End), End being the next local midnight.
struct LocalDay {
  std::int64_t StartUs = 0;
  std::int64_t EndUs = 0;
};
// The local day that holds the instant (microseconds since the epoch).
LocalDay LocalDayOf(std::int64_t unix_us);

// The only way services reach "siswa_ujians". Every column is written exactly as the record holds
// it (no id, time or default is filled in here). Lookups of one row fill `out` with the row or
// with the zero record (empty Id). Failures are thrown as the database reports them; nothing is
// logged here. A list argument that is empty is refused with an error, never run as "no filter".
class SiswaUjianRepository {
 public:
  virtual ~SiswaUjianRepository() = default;
  virtual void DeleteAll(const Context& ctx) = 0;
  virtual void DeleteById(const Context& ctx, const std::string& id) = 0;
  // The participant's running attempt: started, on an active schedule, created during today
  // (local time), the most recently updated one. A paused schedule hides it.
  virtual void FindActiveLatestByPesertaId(const Context& ctx, const std::string& pesertaId, SiswaUjian& out) = 0;
  virtual void FindById(const Context& ctx, const std::string& id, SiswaUjian& out) = 0;
  virtual std::vector<SiswaUjian> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual std::vector<SiswaUjian> FindByJadwalId(const Context& ctx, const std::string& jadwalId) = 0;
  virtual std::vector<SiswaUjian> FindByPesertaId(const Context& ctx, const std::string& pesertaId) = 0;
  virtual void FindByPesertaIdAndBanksoalId(const Context& ctx, const std::string& pesertaId,
                                            const std::string& banksoalId, SiswaUjian& out) = 0;
  virtual void FindByPesertaIdAndBanksoalIdAndJadwalId(const Context& ctx, const std::string& pesertaId,
                                                       const std::string& banksoalId, const std::string& jadwalId,
                                                       SiswaUjian& out) = 0;
  virtual void FindByPesertaIdAndJadwalId(const Context& ctx, const std::string& pesertaId,
                                          const std::string& jadwalId, SiswaUjian& out) = 0;
  virtual std::vector<SiswaUjian> FindByPesertaIdAndJadwalIds(const Context& ctx, const std::string& pesertaId,
                                                              const std::vector<std::string>& jadwalIds) = 0;
  // Distinct attempts of the query's schedule, newest first; "total" counts the filtered set.
  virtual dto::Pagination<SiswaUjian> Paginate(const Context& ctx, const dto::QuerySiswaUjian& q) = 0;
  virtual void Save(const Context& ctx, const SiswaUjian& rec) = 0;
  // Every column, by id (id, created_at and updated_at included), inside a transaction that has
  // locked the row first (FindByIdForUpdateTx); no row matching is no error.
  virtual void UpdateTx(const Context& ctx, Tx& tx, const SiswaUjian& rec) = 0;

  // The exam sheet's writes, which check the attempt's state under a lock instead of writing back
  // a row read earlier:
  // The attempt locked for update inside the caller's transaction (a close: saves in flight end
  // first, later ones wait and then find it closed); the zero record when there is none.
  virtual void FindByIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& id, SiswaUjian& out) = 0;
  // The schedule's attempts that are not finished, locked for update inside the caller's
  // transaction (a schedule's resume): a close in flight ends first and its attempt is then left
  // out, and a close that comes later waits for the resume.
  virtual std::vector<SiswaUjian> FindUnfinishedByJadwalIdForUpdateTx(const Context& ctx, Tx& tx,
                                                                      const std::string& jadwalId) = 0;
  // The times a resume moves, by id: created_at, updated_at and mulai_ujian_shadow.
  virtual void ShiftTimesTx(const Context& ctx, Tx& tx, const SiswaUjian& rec) = 0;
  // sisa_waktu and updated_at of a running attempt only; false (nothing written) once it is not
  // running, so a late sheet load never undoes a close.
  // The attempt deleted inside the caller's transaction (the administrators' reset).
  virtual void DeleteByIdTx(const Context& ctx, Tx& tx, const std::string& id) = 0;
  virtual bool UpdateRemainingTime(const Context& ctx, const std::string& id, std::int64_t sisaWaktu,
                                   const Time& updatedAt) = 0;

  // The participant's own steps, each on its columns only and only from the state it needs; false
  // (nothing written) otherwise, so a late step never undoes a close or another step.
  // Enrolled -> started: status 1, the time left, both start texts and updated_at.
  virtual bool StartEnrolled(const Context& ctx, const std::string& id, std::int64_t sisaWaktu,
                             const std::string& startText, const Time& updatedAt) = 0;
  // A running attempt still on part `fromPart` moves to the next part and begins its transition.
  virtual bool NextPartRunning(const Context& ctx, const std::string& id, std::int64_t fromPart,
                               std::int64_t transitionStart) = 0;
  // The transition of a running attempt ends.
  virtual bool ReleaseRunning(const Context& ctx, const std::string& id) = 0;
};

}  // namespace cbt::domain
