#pragma once
// Item analysis: the classical statistics of every answered question of a bank over all its
// answers (counts, points, discrimination) and, for single-choice questions, how the options were
// chosen. A bank's rows in "soal_summaries" are replaced as a whole by each generation.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// One row of "soal_summaries".
struct SoalSummary {
  std::string Id;  // random UUID made when the row is built
  std::string BanksoalId;
  std::string SoalId;
  std::int64_t TotalVoid = 0;     // rows left unanswered
  std::int64_t TotalCorrect = 0;  // rows judged correct
  std::int64_t TotalWrong = 0;    // rows not judged correct (unanswered ones included)
  double AvgPoint = 0;
  double DsPoint = 0;             // sample standard deviation
  double HighestPoint = 0;
  double LowestPoint = 0;
  std::int64_t TotalDone = 0;     // every row of the question
  double Discrimination = 0;      // D of the upper and lower groups; 0 when not computed
  NullString Distractor;          // JSON of dto::DistractorAnalysis; NULL for other questions
  NullString Addons;
  NullTime CreatedAt;
};
CBT_RECORD(SoalSummary,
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
  CBT_FIELD(Discrimination, "discrimination", ""),
  CBT_FIELD(Distractor, "distractor", ""),
  CBT_FIELD(Addons, "addons", ""),
  CBT_FIELD(CreatedAt, "created_at", ""))

// The aggregates of one question over the bank's paper rows.
struct SoalSummary01 {
  std::string SoalId;
  NullInt64 TotalVoid;
  NullInt64 TotalCorrect;
  NullInt64 TotalWrong;
  NullFloat64 AvgPoint;
  NullFloat64 DsPoint;
  NullFloat64 HighestPoint;
  NullFloat64 LowestPoint;
  NullInt64 TotalDone;
};
CBT_RECORD(SoalSummary01,
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(TotalVoid, "total_void", ""),
  CBT_FIELD(TotalCorrect, "total_correct", ""),
  CBT_FIELD(TotalWrong, "total_wrong", ""),
  CBT_FIELD(AvgPoint, "avg_point", ""),
  CBT_FIELD(DsPoint, "ds_point", ""),
  CBT_FIELD(HighestPoint, "highest_point", ""),
  CBT_FIELD(LowestPoint, "lowest_point", ""),
  CBT_FIELD(TotalDone, "total_done", ""))

// What the discrimination reads of a result: whose it is and its final score.
struct ResultScore {
  std::string PesertaId;
  double CheckPoint = 0;
};
CBT_RECORD(ResultScore,
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(CheckPoint, "check_point", ""))

// A paper row answered and judged correct: which question, whose.
struct CorrectAnswer {
  std::string SoalId;
  std::string PesertaId;
};
CBT_RECORD(CorrectAnswer,
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""))

// How many answered paper rows of a single-choice question chose one option (jawab holds the
// option id).
struct ChosenOption {
  std::string SoalId;
  std::string Jawab;
  std::int64_t Total = 0;
};
CBT_RECORD(ChosenOption,
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(Jawab, "jawab", ""),
  CBT_FIELD(Total, "total", ""))

// Failures are thrown as the database reports them; nothing is logged here. Lists are empty when
// nothing matches.
class SoalSummaryRepository {
 public:
  virtual ~SoalSummaryRepository() = default;
  virtual void DeleteByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  // The bank's rows, oldest first.
  virtual std::vector<SoalSummary> FindByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  // Per question of the bank's paper rows (every schedule, finished or not), in no order.
  virtual std::vector<SoalSummary01> GetSummary01(const Context& ctx, const std::string& banksoalId) = 0;
  // One statement for all rows (split under the parameter limit in one transaction).
  virtual void SaveAll(const Context& ctx, const std::vector<SoalSummary>& rows) = 0;

  // ---- narrow reads of the analysis: only the columns it uses
  // peserta_id and check_point of every result of the bank.
  virtual std::vector<ResultScore> FindResultScores(const Context& ctx, const std::string& banksoalId) = 0;
  // The bank's paper rows that are answered and correct.
  virtual std::vector<CorrectAnswer> FindCorrectAnswers(const Context& ctx, const std::string& banksoalId) = 0;
  // The bank's answered paper rows of the listed questions that hold a non-empty answer, counted
  // per question and answer.
  virtual std::vector<ChosenOption> CountChosenOptions(const Context& ctx, const std::string& banksoalId,
                                                      const std::vector<std::string>& soalIds) = 0;

  // ---- one generation's replacement of a bank's rows, inside the caller's transaction
  // Waits for any other generation of the same bank until the transaction ends.
  virtual void LockBanksoalTx(const Context& ctx, Tx& tx, const std::string& banksoalId) = 0;
  virtual void DeleteByBanksoalIdTx(const Context& ctx, Tx& tx, const std::string& banksoalId) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<SoalSummary>& rows) = 0;
};

// POST "/api/v1/soal-summary/:id".
class SoalSummaryService {
 public:
  virtual ~SoalSummaryService() = default;
  // Recomputes the bank's item statistics and replaces its rows in one transaction: a failure
  // leaves the previous rows in place. Two generations of one bank run one after the other.
  virtual void Generate(const Context& ctx, const std::string& banksoalId) = 0;
};

}  // namespace cbt::domain
