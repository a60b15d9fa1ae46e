#pragma once
// The repositories of "soals" and "jawaban_soals". With DB_SECURE_ENCRYPT on they store the
// question text and every non-NULL answer-key text encrypted and give every reader the plain text:
// no caller ever handles the stored form, and the records a caller passes in are never changed.
//
// A lookup of one row fills the caller's record, with the zero record (empty Id) when no row
// matches. Failures are thrown (domain::Failure, domain::DeadlineExceeded) as the database reports
// them; nothing is logged here. Lists of ids that are empty match nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/soal.hpp"
#include "dto/question_dto.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// One row of the per-bank, per-type count of questions.
struct SoalInputted {
  std::string BanksoalId;
  NullInt32 Total;
  NullInt32 TipeSoal;
};
CBT_RECORD(SoalInputted,
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(Total, "total", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""))

class SoalRepository {
 public:
  virtual ~SoalRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteById(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // sequenceType 0: by type, then creation time; 1: by the manual sequence; else unordered.
  virtual std::vector<Soal> FindByBanksoalId(const Context& ctx, const std::string& banksoalId,
                                             std::int64_t sequenceType) = 0;
  virtual std::vector<Soal> FindByBanksoalIdOrderByCreatedAt(const Context& ctx, const std::string& banksoalId) = 0;
  // By type, then creation time.
  virtual std::vector<Soal> FindByBanksoalIds(const Context& ctx, const std::vector<std::string>& banksoalIds) = 0;
  virtual void FindById(const Context& ctx, const std::string& id, Soal& out) = 0;
  // The question, locked until the transaction ends (the zero record when there is none): an edit
  // reads what it writes back under this lock.
  virtual void FindByIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& id, Soal& out) = 0;
  // By creation time.
  virtual std::vector<Soal> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The bank's first question created strictly after `createdAt`.
  virtual void FindNextCreatedAt(const Context& ctx, const std::string& banksoalId, const NullTime& createdAt,
                                 Soal& out) = 0;
  // Questions per bank and type.
  virtual std::vector<SoalInputted> Inputted(const Context& ctx, const std::vector<std::string>& banksoalIds) = 0;
  // One bank's questions (of one type when TipeSoal > 0) by creation time.
  virtual dto::Pagination<Soal> Paginate(const Context& ctx, const dto::QuerySoal& q) = 0;
  virtual void Save(const Context& ctx, const Soal& soal) = 0;
  // One statement for all rows (split under the parameter limit inside the transaction).
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Soal>& soals) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const Soal& soal) = 0;
  // Sets the competence item (and updated_at to now) of the listed questions; the number of rows
  // changed.
  virtual std::int64_t UpdateCompetenceItemTx(const Context& ctx, Tx& tx, const std::vector<std::string>& ids,
                                              const std::string& competenceItemId) = 0;
  // Only the manual sequence (updated_at stays); false when no question has the id.
  virtual bool UpdateSequence(const Context& ctx, const std::string& id, std::int64_t sequence) = 0;
  // Every column from the record, by its id: only in a transaction that locked the row first
  // (FindByIdForUpdateTx). False when no row has the id.
  virtual bool UpdateTx(const Context& ctx, Tx& tx, const Soal& soal) = 0;
};

class JawabanSoalRepository {
 public:
  virtual ~JawabanSoalRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // Deletes the question's rows whose id is not in `keepIds`; rows of other questions stay.
  virtual void DeleteNotInTx(const Context& ctx, Tx& tx, const std::string& soalId,
                             const std::vector<std::string>& keepIds) = 0;
  virtual void FindById(const Context& ctx, const std::string& id, JawabanSoal& out) = 0;
  // By creation time: the option order.
  virtual std::vector<JawabanSoal> FindBySoalIds(const Context& ctx, const std::vector<std::string>& soalIds) = 0;
  virtual std::vector<JawabanSoal> FindBySoalIdsTx(const Context& ctx, Tx& tx,
                                                   const std::vector<std::string>& soalIds) = 0;
  virtual void Save(const Context& ctx, const JawabanSoal& row) = 0;
  virtual void SaveAll(const Context& ctx, const std::vector<JawabanSoal>& rows) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<JawabanSoal>& rows) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const JawabanSoal& row) = 0;
  // Every column from the row, by its id and question: only in the transaction of a question edit,
  // which locked that question's row first (the rows of a question change only with it). False
  // when the question has no row with the id.
  virtual bool UpdateTx(const Context& ctx, Tx& tx, const JawabanSoal& row) = 0;
};

}  // namespace cbt::domain
