#pragma once
// Session assignment: one row of "sesi_schedules" per participant and schedule, naming the session
// (1 to 4 in sound data) in which he sits it.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/response.hpp"
#include "dto/sesi_schedule_dto.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct SesiSchedule {
  std::string Id;  // random UUID
  std::string JadwalId;
  std::int64_t Sesi = 0;
  std::string StudentId;  // the participant
  NullTime CreatedAt;
  NullTime UpdatedAt;  // always NULL: rows are never changed in place
};
CBT_RECORD(SesiSchedule,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(StudentId, "student_id", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// Lookups of one row give the zero record (empty Id, Sesi 0) when there is none. Failures are
// thrown as the database reports them. An empty id list is refused with an error.
class SesiScheduleRepository {
 public:
  virtual ~SesiScheduleRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteById(const Context& ctx, const std::string& id) = 0;
  virtual void DeleteByJadwal(const Context& ctx, const std::string& jadwalId) = 0;
  virtual void DeleteByJadwalTx(const Context& ctx, Tx& tx, const std::string& jadwalId) = 0;
  virtual std::vector<SesiSchedule> Find(const Context& ctx) = 0;
  virtual SesiSchedule FindById(const Context& ctx, const std::string& id) = 0;
  virtual SesiSchedule FindByJadwalAndStudent(const Context& ctx, const std::string& jadwalId,
                                              const std::string& studentId) = 0;
  virtual std::vector<SesiSchedule> FindByJadwalId(const Context& ctx, const std::string& jadwalId) = 0;
  virtual std::vector<SesiSchedule> FindByStudentsAndJadwals(const Context& ctx,
                                                             const std::vector<std::string>& studentIds,
                                                             const std::vector<std::string>& jadwalIds) = 0;
  // One schedule and one session, newest first; "to" is the number of rows on the page.
  virtual dto::Pagination<SesiSchedule> Paginate(const Context& ctx, const dto::QuerySesiSchedule& q) = 0;
  // One multi-row insert (chunked, in one transaction) of the rows whose participant holds none
  // for the schedule yet: the unique key refuses the others, also when another request added them
  // a moment ago. Rows go in sorted by the key, so that two adds of overlapping participants queue
  // instead of deadlocking, and under a shared hold of each schedule's lock (LockJadwalTx), so that
  // an add and a replacement of the schedule's rows run one after the other. Answers the
  // participants (student ids) whose row was inserted.
  virtual std::vector<std::string> Save(const Context& ctx, const std::vector<SesiSchedule>& rows) = 0;
  // Inside the transaction, skipping the rows the key refuses; of two rows of one participant and
  // schedule (an archive from before the key may hold them) the newest is the one kept.
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<SesiSchedule>& rows) = 0;
  // Holds the schedule's rows alone until the transaction ends: two replacements of them
  // (CopyDefault), and a replacement and an add (Save), run one after the other.
  virtual void LockJadwalTx(const Context& ctx, Tx& tx, const std::string& jadwalId) = 0;
};

// Session assignment of one schedule. The writes follow the schedule ownership rule of
// JadwalService (another author's schedule answers ErrDataNotFound).
class SesiScheduleService {
 public:
  virtual ~SesiScheduleService() = default;
  // Replaces every row of the schedule with each concerned participant's own default session.
  virtual void CopyDefault(const Context& ctx, const std::string& jadwalId) = 0;
  virtual void Delete(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual dto::Pagination<dto::SesiScheduleData> Index(const Context& ctx, const dto::QuerySesiSchedule& q) = 0;
  // Both adds answer the exam numbers they passed over (unknown, already assigned, repeated, and
  // in the workbook lines whose session is outside 1-4).
  virtual std::vector<dto::SkippedNumber> Store(const Context& ctx, const dto::SesiScheduleReq& req) = 0;
  // Session and exam-number pairs from the workbook at `path`.
  virtual std::vector<dto::SkippedNumber> StoreFromExcel(const Context& ctx, const std::string& jadwalId,
                                                         const std::string& path) = 0;
};

}  // namespace cbt::domain
