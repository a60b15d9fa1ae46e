#pragma once
// The correction log: one row for every hand point a corrector stored. Rows are only inserted and
// deleted; nothing in the system reads them back.
#include <string>

#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// One row of "check_answers".
struct CheckAnswer {
  std::string Id;          // random UUID
  std::string BanksoalId;  // bank of the corrected answer
  std::string PesertaId;   // participant of the corrected answer
  std::string JawabId;     // the corrected row of jawaban_pesertas
  std::string JadwalId;    // schedule of the corrected answer
  std::string CorrectedBy; // user id of the corrector
  double Point = 0;        // share × weight
  NullString AiOpinion;    // the AI explanation the answer row held when the point was stored
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(CheckAnswer,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(JawabId, "jawab_id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(CorrectedBy, "corrected_by", ""),
  CBT_FIELD(Point, "point", ""),
  CBT_FIELD(AiOpinion, "ai_opinion", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// Failures are thrown as the database reports them; deleting no row is no error.
class CheckAnswerRepository {
 public:
  virtual ~CheckAnswerRepository() = default;
  // Every row (the clearing of exam transaction data).
  virtual void DeleteAll(const Context& ctx) = 0;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteByJadwalAndPeserta(const Context& ctx, const std::string& jadwalId,
                                        const std::string& pesertaId) = 0;
  // The same deletion inside an open transaction (regeneration of one result).
  virtual void DeleteByJadwalAndPesertaTx(const Context& ctx, Tx& tx, const std::string& jadwalId,
                                          const std::string& pesertaId) = 0;
  virtual void Save(const Context& ctx, const CheckAnswer& row) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const CheckAnswer& row) = 0;
};

}  // namespace cbt::domain
