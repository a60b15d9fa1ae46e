#pragma once
// Results: one row of "hasil_ujians" per closed attempt, written inside the transaction that
// closes the attempt, raised later by hand correction, read by the result lists, the ledger, the
// item analysis and the participant's own result list.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// Per question type NN (01..16) four counters: rows judged correct, rows not judged correct
// (unanswered ones included), points earned, rows never answered.
struct HasilUjian {
  std::string Id;          // random UUID made by the writer
  std::string UjianId;     // the attempt (siswa_ujians.id); at most one result per attempt
  std::string BanksoalId;
  std::string PesertaId;
  std::string JadwalId;
  double CheckPointMax = 0;     // the most points the paper can earn
  double CheckPoint = 0;        // (auto + manual) / max x 100; 0 when max is 0
  double CheckPointAuto = 0;    // points of the automatic scoring
  double CheckPointManual = 0;  // points given by hand
  std::int64_t Code01Correct = 0;
  std::int64_t Code01Wrong = 0;
  double Code01Point = 0;
  std::int64_t Code01Void = 0;
  std::int64_t Code02Correct = 0;
  std::int64_t Code02Wrong = 0;
  double Code02Point = 0;
  std::int64_t Code02Void = 0;
  std::int64_t Code03Correct = 0;
  std::int64_t Code03Wrong = 0;
  double Code03Point = 0;
  std::int64_t Code03Void = 0;
  std::int64_t Code04Correct = 0;
  std::int64_t Code04Wrong = 0;
  double Code04Point = 0;
  std::int64_t Code04Void = 0;
  std::int64_t Code05Correct = 0;
  std::int64_t Code05Wrong = 0;
  double Code05Point = 0;
  std::int64_t Code05Void = 0;
  std::int64_t Code06Correct = 0;
  std::int64_t Code06Wrong = 0;
  double Code06Point = 0;
  std::int64_t Code06Void = 0;
  std::int64_t Code07Correct = 0;
  std::int64_t Code07Wrong = 0;
  double Code07Point = 0;
  std::int64_t Code07Void = 0;
  std::int64_t Code08Correct = 0;
  std::int64_t Code08Wrong = 0;
  double Code08Point = 0;
  std::int64_t Code08Void = 0;
  std::int64_t Code09Correct = 0;
  std::int64_t Code09Wrong = 0;
  double Code09Point = 0;
  std::int64_t Code09Void = 0;
  std::int64_t Code10Correct = 0;
  std::int64_t Code10Wrong = 0;
  double Code10Point = 0;
  std::int64_t Code10Void = 0;
  std::int64_t Code11Correct = 0;
  std::int64_t Code11Wrong = 0;
  double Code11Point = 0;
  std::int64_t Code11Void = 0;
  std::int64_t Code12Correct = 0;
  std::int64_t Code12Wrong = 0;
  double Code12Point = 0;
  std::int64_t Code12Void = 0;
  std::int64_t Code13Correct = 0;
  std::int64_t Code13Wrong = 0;
  double Code13Point = 0;
  std::int64_t Code13Void = 0;
  std::int64_t Code14Correct = 0;
  std::int64_t Code14Wrong = 0;
  double Code14Point = 0;
  std::int64_t Code14Void = 0;
  std::int64_t Code15Correct = 0;
  std::int64_t Code15Wrong = 0;
  double Code15Point = 0;
  std::int64_t Code15Void = 0;
  std::int64_t Code16Correct = 0;
  std::int64_t Code16Wrong = 0;
  double Code16Point = 0;
  std::int64_t Code16Void = 0;
  std::string Duration;    // working time: 1h2m3s, 45m0s, 7s, 0s
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(HasilUjian,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(UjianId, "ujian_id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(CheckPointMax, "check_point_max", ""),
  CBT_FIELD(CheckPoint, "check_point", ""),
  CBT_FIELD(CheckPointAuto, "check_point_auto", ""),
  CBT_FIELD(CheckPointManual, "check_point_manual", ""),
  CBT_FIELD(Code01Correct, "code01_correct", ""),
  CBT_FIELD(Code01Wrong, "code01_wrong", ""),
  CBT_FIELD(Code01Point, "code01_point", ""),
  CBT_FIELD(Code01Void, "code01_void", ""),
  CBT_FIELD(Code02Correct, "code02_correct", ""),
  CBT_FIELD(Code02Wrong, "code02_wrong", ""),
  CBT_FIELD(Code02Point, "code02_point", ""),
  CBT_FIELD(Code02Void, "code02_void", ""),
  CBT_FIELD(Code03Correct, "code03_correct", ""),
  CBT_FIELD(Code03Wrong, "code03_wrong", ""),
  CBT_FIELD(Code03Point, "code03_point", ""),
  CBT_FIELD(Code03Void, "code03_void", ""),
  CBT_FIELD(Code04Correct, "code04_correct", ""),
  CBT_FIELD(Code04Wrong, "code04_wrong", ""),
  CBT_FIELD(Code04Point, "code04_point", ""),
  CBT_FIELD(Code04Void, "code04_void", ""),
  CBT_FIELD(Code05Correct, "code05_correct", ""),
  CBT_FIELD(Code05Wrong, "code05_wrong", ""),
  CBT_FIELD(Code05Point, "code05_point", ""),
  CBT_FIELD(Code05Void, "code05_void", ""),
  CBT_FIELD(Code06Correct, "code06_correct", ""),
  CBT_FIELD(Code06Wrong, "code06_wrong", ""),
  CBT_FIELD(Code06Point, "code06_point", ""),
  CBT_FIELD(Code06Void, "code06_void", ""),
  CBT_FIELD(Code07Correct, "code07_correct", ""),
  CBT_FIELD(Code07Wrong, "code07_wrong", ""),
  CBT_FIELD(Code07Point, "code07_point", ""),
  CBT_FIELD(Code07Void, "code07_void", ""),
  CBT_FIELD(Code08Correct, "code08_correct", ""),
  CBT_FIELD(Code08Wrong, "code08_wrong", ""),
  CBT_FIELD(Code08Point, "code08_point", ""),
  CBT_FIELD(Code08Void, "code08_void", ""),
  CBT_FIELD(Code09Correct, "code09_correct", ""),
  CBT_FIELD(Code09Wrong, "code09_wrong", ""),
  CBT_FIELD(Code09Point, "code09_point", ""),
  CBT_FIELD(Code09Void, "code09_void", ""),
  CBT_FIELD(Code10Correct, "code10_correct", ""),
  CBT_FIELD(Code10Wrong, "code10_wrong", ""),
  CBT_FIELD(Code10Point, "code10_point", ""),
  CBT_FIELD(Code10Void, "code10_void", ""),
  CBT_FIELD(Code11Correct, "code11_correct", ""),
  CBT_FIELD(Code11Wrong, "code11_wrong", ""),
  CBT_FIELD(Code11Point, "code11_point", ""),
  CBT_FIELD(Code11Void, "code11_void", ""),
  CBT_FIELD(Code12Correct, "code12_correct", ""),
  CBT_FIELD(Code12Wrong, "code12_wrong", ""),
  CBT_FIELD(Code12Point, "code12_point", ""),
  CBT_FIELD(Code12Void, "code12_void", ""),
  CBT_FIELD(Code13Correct, "code13_correct", ""),
  CBT_FIELD(Code13Wrong, "code13_wrong", ""),
  CBT_FIELD(Code13Point, "code13_point", ""),
  CBT_FIELD(Code13Void, "code13_void", ""),
  CBT_FIELD(Code14Correct, "code14_correct", ""),
  CBT_FIELD(Code14Wrong, "code14_wrong", ""),
  CBT_FIELD(Code14Point, "code14_point", ""),
  CBT_FIELD(Code14Void, "code14_void", ""),
  CBT_FIELD(Code15Correct, "code15_correct", ""),
  CBT_FIELD(Code15Wrong, "code15_wrong", ""),
  CBT_FIELD(Code15Point, "code15_point", ""),
  CBT_FIELD(Code15Void, "code15_void", ""),
  CBT_FIELD(Code16Correct, "code16_correct", ""),
  CBT_FIELD(Code16Wrong, "code16_wrong", ""),
  CBT_FIELD(Code16Point, "code16_point", ""),
  CBT_FIELD(Code16Void, "code16_void", ""),
  CBT_FIELD(Duration, "duration", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// The four counters of one question type, reached by the type number.
struct HasilUjianTypeCounters {
  std::int64_t HasilUjian::*Correct;
  std::int64_t HasilUjian::*Wrong;
  double HasilUjian::*Point;
  std::int64_t HasilUjian::*Void;
};
inline constexpr std::array<HasilUjianTypeCounters, 16> kHasilUjianCounters{{
    {&HasilUjian::Code01Correct, &HasilUjian::Code01Wrong, &HasilUjian::Code01Point, &HasilUjian::Code01Void},
    {&HasilUjian::Code02Correct, &HasilUjian::Code02Wrong, &HasilUjian::Code02Point, &HasilUjian::Code02Void},
    {&HasilUjian::Code03Correct, &HasilUjian::Code03Wrong, &HasilUjian::Code03Point, &HasilUjian::Code03Void},
    {&HasilUjian::Code04Correct, &HasilUjian::Code04Wrong, &HasilUjian::Code04Point, &HasilUjian::Code04Void},
    {&HasilUjian::Code05Correct, &HasilUjian::Code05Wrong, &HasilUjian::Code05Point, &HasilUjian::Code05Void},
    {&HasilUjian::Code06Correct, &HasilUjian::Code06Wrong, &HasilUjian::Code06Point, &HasilUjian::Code06Void},
    {&HasilUjian::Code07Correct, &HasilUjian::Code07Wrong, &HasilUjian::Code07Point, &HasilUjian::Code07Void},
    {&HasilUjian::Code08Correct, &HasilUjian::Code08Wrong, &HasilUjian::Code08Point, &HasilUjian::Code08Void},
    {&HasilUjian::Code09Correct, &HasilUjian::Code09Wrong, &HasilUjian::Code09Point, &HasilUjian::Code09Void},
    {&HasilUjian::Code10Correct, &HasilUjian::Code10Wrong, &HasilUjian::Code10Point, &HasilUjian::Code10Void},
    {&HasilUjian::Code11Correct, &HasilUjian::Code11Wrong, &HasilUjian::Code11Point, &HasilUjian::Code11Void},
    {&HasilUjian::Code12Correct, &HasilUjian::Code12Wrong, &HasilUjian::Code12Point, &HasilUjian::Code12Void},
    {&HasilUjian::Code13Correct, &HasilUjian::Code13Wrong, &HasilUjian::Code13Point, &HasilUjian::Code13Void},
    {&HasilUjian::Code14Correct, &HasilUjian::Code14Wrong, &HasilUjian::Code14Point, &HasilUjian::Code14Void},
    {&HasilUjian::Code15Correct, &HasilUjian::Code15Wrong, &HasilUjian::Code15Point, &HasilUjian::Code15Void},
    {&HasilUjian::Code16Correct, &HasilUjian::Code16Wrong, &HasilUjian::Code16Point, &HasilUjian::Code16Void},
}};
// The counters of type 1..16; nullptr outside.
constexpr const HasilUjianTypeCounters* HasilUjianCountersOf(int tipe) {
  if (tipe < 1 || tipe > 16) return nullptr;
  return &kHasilUjianCounters[static_cast<std::size_t>(tipe - 1)];
}

// A score on the scale of 100 that is always a finite number: a paper whose maximum is 0 (no
// weights, items worth nothing) scores 0 rather than 0/0.
inline double HasilUjianScore(double points, double max) {
  if (!(max > 0) && !(max < 0)) return 0;
  const double v = points / max * 100.0;
  return v == v && v - v == 0 ? v : 0;  // NaN and infinities give 0
}

}  // namespace cbt::domain

namespace cbt::dto {

// Filter of the result lists and workbooks. ExcelType is read by the results service only.
struct QueryHasilUjian {
  PaginationReq Paging;
  std::string JadwalId;
  std::vector<std::string> JurusanIds;
  std::vector<std::string> GroupIds;
  std::string ExcelType;
};

// One entry of the participant's own result list.
struct HasilUjianShort {
  std::string Id;     // the result's id
  std::string Ujian;  // the schedule's alias
  double CheckPoint = 0;
};
CBT_RECORD(HasilUjianShort,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Ujian, "ujian", ""),
  CBT_FIELD(CheckPoint, "check_point", ""))

}  // namespace cbt::dto

namespace cbt::domain {

// A lookup of one row fills the caller's record, with the zero record (empty Id) when no row
// matches. Lists are empty when nothing matches; an empty id list is refused with the database's
// error, as an IN list without values would be. Failures are thrown as the database reports
// them (component::DbError carries the SQLSTATE); nothing is logged here. Only the *Tx
// operations run on the caller's transaction.
class HasilUjianRepository {
 public:
  virtual ~HasilUjianRepository() = default;
  virtual void DeleteAll(const Context& ctx) = 0;
  virtual void DeleteByUjianId(const Context& ctx, const std::string& ujianId) = 0;
  // The same inside the caller's transaction (the administrators' reset of one attempt).
  virtual void DeleteByUjianIdTx(const Context& ctx, Tx& tx, const std::string& ujianId) = 0;
  // Every filtered result, newest first (the results workbook).
  virtual std::vector<HasilUjian> Find(const Context& ctx, const dto::QueryHasilUjian& q) = 0;
  virtual std::vector<HasilUjian> FindByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  virtual void FindById(const Context& ctx, const std::string& id, HasilUjian& out) = 0;
  virtual std::vector<HasilUjian> FindByJadwalId(const Context& ctx, const std::string& jadwalId) = 0;
  virtual std::vector<HasilUjian> FindByPesertaIds(const Context& ctx, const std::vector<std::string>& pesertaIds) = 0;
  virtual void FindByUjianId(const Context& ctx, const std::string& ujianId, HasilUjian& out) = 0;
  // The same read inside the caller's transaction (the closing looks for an earlier result under
  // its lock on the attempt).
  virtual void FindByUjianIdTx(const Context& ctx, Tx& tx, const std::string& ujianId, HasilUjian& out) = 0;
  // A page of the filtered results, newest first; a participant in several listed groups counts
  // once. A page size below 1 answers an empty page.
  virtual dto::Pagination<HasilUjian> Paginate(const Context& ctx, const dto::QueryHasilUjian& q) = 0;
  virtual void Save(const Context& ctx, const HasilUjian& h) = 0;
  // Inserts every column. A second result of one attempt violates the unique "ujian_id" and is
  // thrown as component::DbError with unique_violation().
  virtual void SaveTx(const Context& ctx, Tx& tx, const HasilUjian& h) = 0;
  // Every column by the record's id, inside a transaction that has locked the row first
  // (FindByUjianIdForUpdateTx).
  virtual void UpdateTx(const Context& ctx, Tx& tx, const HasilUjian& h) = 0;
  // The attempt's result locked for update inside the caller's transaction (hand correction).
  virtual void FindByUjianIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& ujianId, HasilUjian& out) = 0;
};

// The participant's own results (GET "/api/v1/ujian-peserta/result").
class HasilUjianPesertaService {
 public:
  virtual ~HasilUjianPesertaService() = default;
  // The participant's results of the schedules that allow viewing them; [] when none.
  virtual std::vector<dto::HasilUjianShort> Index(const Context& ctx, const std::string& pesertaId) = 0;
};

}  // namespace cbt::domain
