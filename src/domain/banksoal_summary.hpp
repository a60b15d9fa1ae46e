#pragma once
// Bank statistics: one row per bank in "banksoal_summaries" with its attempts, schedules, working
// times and the spread of its results, computed on request and read by the list, the detail
// (with the item statistics of soal_summaries) and the workbook.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/banksoal_dto.hpp"
#include "dto/response.hpp"
#include "dto/soal_summary_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// One row of "banksoal_summaries". Durations are seconds (a schedule's lama minus the attempt's
// sisa_waktu); standard deviations are sample ones; every statistic without rows is 0.
struct BanksoalSummary {
  std::string Id;  // given at the first generation, kept by later ones
  std::string BanksoalId;
  std::int64_t TotalDone = 0;       // attempts of the bank, whatever their state
  double AvgDuration = 0;
  double DsDuration = 0;
  std::int64_t TotalSchedule = 0;   // distinct schedules among those attempts
  std::int64_t LowestDuration = 0;
  std::int64_t HighestDuration = 0;
  double AvgResult = 0;             // check_point of the bank's results
  double DsResult = 0;
  double LowestResult = 0;
  double HighestResult = 0;
  double AvgPoint = 0;              // check_point_manual + check_point_auto
  double DsPoint = 0;
  double MaxPoint = 0;              // mean of check_point_max
  double LowestPoint = 0;
  double HighestPoint = 0;
  NullTime CreatedAt;               // the latest generation
};
CBT_RECORD(BanksoalSummary,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(TotalDone, "total_done", ""),
  CBT_FIELD(AvgDuration, "avg_duration", ""),
  CBT_FIELD(DsDuration, "ds_duration", ""),
  CBT_FIELD(TotalSchedule, "total_schedule", ""),
  CBT_FIELD(LowestDuration, "lowest_duration", ""),
  CBT_FIELD(HighestDuration, "highest_duration", ""),
  CBT_FIELD(AvgResult, "avg_result", ""),
  CBT_FIELD(DsResult, "ds_result", ""),
  CBT_FIELD(LowestResult, "lowest_result", ""),
  CBT_FIELD(HighestResult, "highest_result", ""),
  CBT_FIELD(AvgPoint, "avg_point", ""),
  CBT_FIELD(DsPoint, "ds_point", ""),
  CBT_FIELD(MaxPoint, "max_point", ""),
  CBT_FIELD(LowestPoint, "lowest_point", ""),
  CBT_FIELD(HighestPoint, "highest_point", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

// Attempts of the bank per schedule.
struct BanksoalSummary01 {
  NullString JadwalId;
  NullInt64 Total;
};
CBT_RECORD(BanksoalSummary01,
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(Total, "total", ""))

// Working times of the bank's finished attempts (avg and stddev of integers arrive as numeric).
struct BanksoalSummary02 {
  NullFloat64 AvgDuration;
  NullFloat64 DsDuration;
  NullInt64 LowestDuration;
  NullInt64 HighestDuration;
};
CBT_RECORD(BanksoalSummary02,
  CBT_FIELD(AvgDuration, "avg_duration", ""),
  CBT_FIELD(DsDuration, "ds_duration", ""),
  CBT_FIELD(LowestDuration, "lowest_duration", ""),
  CBT_FIELD(HighestDuration, "highest_duration", ""))

// Scores and points of the bank's results.
struct BanksoalSummary03 {
  NullFloat64 AvgResult;
  NullFloat64 DsResult;
  NullFloat64 LowestResult;
  NullFloat64 HighestResult;
  NullFloat64 MaxPoint;
  NullFloat64 AvgPoint;
  NullFloat64 DsPoint;
  NullFloat64 LowestPoint;
  NullFloat64 HighestPoint;
};
CBT_RECORD(BanksoalSummary03,
  CBT_FIELD(AvgResult, "avg_result", ""),
  CBT_FIELD(DsResult, "ds_result", ""),
  CBT_FIELD(LowestResult, "lowest_result", ""),
  CBT_FIELD(HighestResult, "highest_result", ""),
  CBT_FIELD(MaxPoint, "max_point", ""),
  CBT_FIELD(AvgPoint, "avg_point", ""),
  CBT_FIELD(DsPoint, "ds_point", ""),
  CBT_FIELD(LowestPoint, "lowest_point", ""),
  CBT_FIELD(HighestPoint, "highest_point", ""))

}  // namespace cbt::domain

namespace cbt::dto {

// The statistics row without its creation time; empty texts and zeros for a bank without one.
struct BanksoalSummaryDataDef {
  std::string Id;
  std::string BanksoalId;
  std::int64_t TotalDone = 0;
  double AvgDuration = 0;
  double DsDuration = 0;
  std::int64_t TotalSchedule = 0;
  std::int64_t LowestDuration = 0;
  std::int64_t HighestDuration = 0;
  double AvgResult = 0;
  double DsResult = 0;
  double LowestResult = 0;
  double HighestResult = 0;
  double AvgPoint = 0;
  double DsPoint = 0;
  double MaxPoint = 0;
  double LowestPoint = 0;
  double HighestPoint = 0;
};
CBT_RECORD(BanksoalSummaryDataDef,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(TotalDone, "total_done", ""),
  CBT_FIELD(AvgDuration, "avg_duration", ""),
  CBT_FIELD(DsDuration, "ds_duration", ""),
  CBT_FIELD(TotalSchedule, "total_schedule", ""),
  CBT_FIELD(LowestDuration, "lowest_duration", ""),
  CBT_FIELD(HighestDuration, "highest_duration", ""),
  CBT_FIELD(AvgResult, "avg_result", ""),
  CBT_FIELD(DsResult, "ds_result", ""),
  CBT_FIELD(LowestResult, "lowest_result", ""),
  CBT_FIELD(HighestResult, "highest_result", ""),
  CBT_FIELD(AvgPoint, "avg_point", ""),
  CBT_FIELD(DsPoint, "ds_point", ""),
  CBT_FIELD(MaxPoint, "max_point", ""),
  CBT_FIELD(LowestPoint, "lowest_point", ""),
  CBT_FIELD(HighestPoint, "highest_point", ""))

// One question's item statistics as the detail answers them.
struct SoalSummaryData {
  std::string Id;
  std::string BanksoalId;
  std::string SoalId;
  std::int64_t TotalVoid = 0;
  std::int64_t TotalCorrect = 0;
  std::int64_t TotalWrong = 0;
  double AvgPoint = 0;
  double DsPoint = 0;
  double HighestPoint = 0;
  double LowestPoint = 0;
  std::int64_t TotalDone = 0;
  std::string Addons;                             // "" when NULL
  double Discrimination = 0;
  bool NegativeDiscrimination = false;            // discrimination < 0
  std::optional<DistractorAnalysis> Distractor;   // null when none was stored
};
CBT_RECORD(SoalSummaryData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(TotalVoid, "total_void", ""),
  CBT_FIELD(TotalCorrect, "total_correct", ""),
  CBT_FIELD(TotalWrong, "total_wrong", ""),
  CBT_FIELD(AvgPoint, "avg_point", ""),
  CBT_FIELD(DsPoint, "ds_point", ""),
  CBT_FIELD(HighestPoint, "highest_point", ""),
  CBT_FIELD(LowestPoint, "lowest_point", ""),
  CBT_FIELD(TotalDone, "total_done", ""),
  CBT_FIELD(Addons, "addons", ""),
  CBT_FIELD(Discrimination, "discrimination", ""),
  CBT_FIELD(NegativeDiscrimination, "negative_discrimination", ""),
  CBT_FIELD(Distractor, "distractor", ""))

struct BanksoalSummaryData {
  std::string Id;            // the bank's id
  std::string KodeBanksoal;
  std::string MatpelId;      // "" for a bank without subject
  std::string MatpelName;    // "" when the subject is missing or has no name
  bool IsGenerated = false;
  BanksoalSummaryDataDef Summary;
  std::optional<std::vector<SoalSummaryData>> Soals;  // null in the list, a list in the detail
};
CBT_RECORD(BanksoalSummaryData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(KodeBanksoal, "kode_banksoal", ""),
  CBT_FIELD(MatpelId, "matpel_id", ""),
  CBT_FIELD(MatpelName, "matpel_name", ""),
  CBT_FIELD(IsGenerated, "is_generated", ""),
  CBT_FIELD(Summary, "summary", ""),
  CBT_FIELD(Soals, "soals", ""))

}  // namespace cbt::dto

namespace cbt::domain {

// Failures are thrown as the database reports them; nothing is logged here.
class BanksoalSummaryRepository {
 public:
  virtual ~BanksoalSummaryRepository() = default;
  // The bank's row; the zero record (empty Id) when it has none.
  virtual BanksoalSummary FindByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  // The rows of the listed banks, in no order.
  virtual std::vector<BanksoalSummary> FindByBanksoalIds(const Context& ctx,
                                                         const std::vector<std::string>& banksoalIds) = 0;
  // The bank's attempts counted per schedule, every state.
  virtual std::vector<BanksoalSummary01> GetSummary01(const Context& ctx, const std::string& banksoalId) = 0;
  // Working times of the bank's finished attempts whose schedule still exists.
  virtual BanksoalSummary02 GetSummary02(const Context& ctx, const std::string& banksoalId) = 0;
  virtual BanksoalSummary03 GetSummary03(const Context& ctx, const std::string& banksoalId) = 0;
  virtual void Save(const Context& ctx, const BanksoalSummary& row) = 0;
  // Inserts the bank's row, or rewrites every column of the one it has, keeping that row's id.
  virtual void Upsert(const Context& ctx, const BanksoalSummary& row) = 0;
};

// The four routes under "/api/v1/banksoal-summary". Failures are thrown; Excel throws
// ErrDataNotFound for a missing bank, subject or statistics row.
class BanksoalSummaryService {
 public:
  virtual ~BanksoalSummaryService() = default;
  // The public URL of the bank's statistics workbook.
  virtual std::string Excel(const Context& ctx, const std::string& banksoalId) = 0;
  virtual void Generate(const Context& ctx, const std::string& banksoalId) = 0;
  virtual dto::Pagination<dto::BanksoalSummaryData> Index(const Context& ctx, const dto::QueryBanksoal& q) = 0;
  virtual dto::BanksoalSummaryData Show(const Context& ctx, const std::string& banksoalId) = 0;
};

}  // namespace cbt::domain
