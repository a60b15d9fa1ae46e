#pragma once
// The special participant lists of "SP" schedules: rows of "jadwals_peserta" naming a schedule and
// a participant. A list is filled from an inquiry list (a JSON array of exam numbers in the
// general cache under kInquiryKeyPrefix + the inquiry key) when the schedule is created or
// duplicated; administrators show, extend and trim it afterwards.
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/jadwal_dto.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::domain {

inline constexpr const char* kInquiryKeyPrefix = "jadwal-inq-specific:";

// The class of the transaction-scoped advisory locks that serialise the writes of one schedule's
// special list (the second key is hashtext of the schedule id).
inline constexpr int kSpecialListLockClass = 60107;

struct JadwalPeserta {
  std::string Id;  // random UUID
  std::string JadwalID;
  std::string PesertaID;
};
CBT_RECORD(JadwalPeserta,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(JadwalID, "jadwal_id", ""),
  CBT_FIELD(PesertaID, "peserta_id", ""))

// Lookups of one row give the zero record (empty Id) when there is none. Failures are thrown as
// the database reports them. An empty id list is refused with an error (callers test first).
class JadwalPesertaRepository {
 public:
  virtual ~JadwalPesertaRepository() = default;
  virtual void DeleteAll(const Context& ctx) = 0;
  virtual void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual std::vector<JadwalPeserta> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual JadwalPeserta FindByJadwalAndPeserta(const Context& ctx, const std::string& jadwalId,
                                               const std::string& pesertaId) = 0;
  virtual std::vector<JadwalPeserta> FindByJadwalIds(const Context& ctx, const std::vector<std::string>& jadwalIds) = 0;
  // One multi-row insert (chunked inside one transaction when large).
  virtual void SaveAll(const Context& ctx, const std::vector<JadwalPeserta>& rows) = 0;

  // The table has no unique key (a list filled from an inquiry list keeps a number listed twice),
  // so a write that must not add a participant already listed runs in a transaction that first
  // takes this schedule's list lock: two such writes of one schedule follow each other, and the
  // second sees the rows of the first.
  virtual void LockListTx(const Context& ctx, Tx& tx, const std::string& jadwalId) = 0;
  // The schedule's rows naming any of the participants, inside the caller's transaction.
  virtual std::vector<JadwalPeserta> FindByJadwalAndPesertaIdsTx(const Context& ctx, Tx& tx,
                                                                 const std::string& jadwalId,
                                                                 const std::vector<std::string>& pesertaIds) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<JadwalPeserta>& rows) = 0;
};

// Administration of one schedule's special list. The writes follow the schedule ownership rule of
// JadwalService (another author's schedule answers ErrDataNotFound).
class JadwalPesertaMasterService {
 public:
  virtual ~JadwalPesertaMasterService() = default;
  virtual void Delete(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The listed participants, newest first; [] for a schedule that does not exist.
  virtual std::vector<dto::JadwalPesertaMasterData> Index(const Context& ctx, const dto::QueryJadwalPeserta& q) = 0;
  // Refused whole ("peserta [%s] telah ada di jadwal ujian") when one of them is listed already;
  // answers the exam numbers passed over (unknown, repeated).
  virtual std::vector<dto::SkippedNumber> Store(const Context& ctx, const dto::CreateJadwalPesertaReq& req) = 0;
};

}  // namespace cbt::domain
