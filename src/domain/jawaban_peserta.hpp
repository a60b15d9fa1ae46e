#pragma once
// The papers: for every attempt one row of "jawaban_pesertas" per question selected for the
// participant, in paper order (created_at), each holding the answer, the doubt flag and the points.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/storage.hpp"
#include "dto/delta_dto.hpp"
#include "dto/response.hpp"

#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct JawabanPeserta {
  std::string Id;
  std::string BanksoalId;
  std::string SoalId;
  std::string PesertaId;
  std::string JadwalId;
  NullString Jawab;      // the answer; its shape depends on the question type
  bool RaguRagu = false;  // marked as doubtful
  bool Iscorrect = false;
  bool Answered = false;
  bool Checked = false;   // scored or corrected
  double Point = 0;
  std::int64_t Part = 0;
  NullString AiOpinion;
  NullString PaperCode;   // identifies a scanned paper sheet
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(JawabanPeserta,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(Jawab, "jawab", ""),
  CBT_FIELD(RaguRagu, "ragu_ragu", ""),
  CBT_FIELD(Iscorrect, "iscorrect", ""),
  CBT_FIELD(Answered, "answered", ""),
  CBT_FIELD(Checked, "checked", ""),
  CBT_FIELD(Point, "point", ""),
  CBT_FIELD(Part, "part", ""),
  CBT_FIELD(AiOpinion, "ai_opinion", ""),
  CBT_FIELD(PaperCode, "paper_code", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// The answers of one attempt: how many rows, how many answered.
struct JawabanPesertaCount {
  NullInt64 Total;
  NullInt64 Answered;
};
CBT_RECORD(JawabanPesertaCount,
  CBT_FIELD(Total, "total", ""),
  CBT_FIELD(Answered, "answered", ""))

// Answers of one bank that still wait for hand correction.
struct BanksoalCorrection {
  std::string BanksoalId;
  std::int64_t Total = 0;
};
CBT_RECORD(BanksoalCorrection,
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(Total, "total", ""))

// The points a close gives one row.
struct JawabanPesertaScore {
  std::string Id;
  double Point = 0;
  bool Iscorrect = false;
};

// What a write of the exam road found: the row written, or why not.
enum class ExamWrite {
  Written,
  AttemptClosed,  // the attempt is not running (any more): nothing written
  RowNotFound,    // no such row of the participant in that attempt's paper: nothing written
};

}  // namespace cbt::domain

namespace cbt::dto {
// The page of answers waiting for hand correction: one bank, one question type.
struct QueryAnswer {
  PaginationReq Paging;
  std::string BkId;
  std::int64_t Qt = 0;
};
}  // namespace cbt::dto

namespace cbt::domain {

// Reads of several rows are in paper order (created_at ascending) where they name an order. A
// lookup of one row fills the caller's record, with the zero record (empty Id) when no row
// matches. An empty id list is refused with the database's error. Failures are thrown as the
// database reports them; nothing is logged here.
//
// The exam road writes only the columns it owns and checks the attempt's state under a lock in
// the same statement: an answer is saved (StoreAnswer, UpdateDoubt, ChangeJawab) only while its
// attempt is running, holding a share lock on the attempt row that a close (which locks that row
// for update) waits for, and a close waits for every save in flight. So an acknowledged answer is
// always the one the close scores, and no save lands after the scoring.
class JawabanPesertaRepository {
 public:
  virtual ~JawabanPesertaRepository() = default;
  virtual JawabanPesertaCount CountAnswered(const Context& ctx, const std::string& banksoalId,
                                            const std::string& pesertaId, const std::string& jadwalId) = 0;
  virtual void DeleteAll(const Context& ctx) = 0;
  virtual void DeleteByBanksoalAndPesertaAndJadwal(const Context& ctx, const std::string& banksoalId,
                                                   const std::string& pesertaId, const std::string& jadwalId) = 0;
  // The same inside the caller's transaction (the administrators' reset of one attempt).
  virtual void DeleteByBanksoalAndPesertaAndJadwalTx(const Context& ctx, Tx& tx, const std::string& banksoalId,
                                                     const std::string& pesertaId, const std::string& jadwalId) = 0;
  virtual bool ExistsByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  // True when at least one paper row has both the bank and the question.
  virtual bool ExistsByBanksoalIdSoalId(const Context& ctx, const std::string& banksoalId,
                                        const std::string& soalId) = 0;
  // The earliest row of the bank with that paper code.
  virtual void FindByBanksoalAndPaperCode(const Context& ctx, const std::string& banksoalId,
                                          const std::string& paperCode, JawabanPeserta& out) = 0;
  virtual std::vector<JawabanPeserta> FindByBanksoalIdAndCorrect(const Context& ctx, const std::string& banksoalId) = 0;
  virtual std::vector<JawabanPeserta> FindByBanksoalIdAndSoalId(const Context& ctx, const std::string& banksoalId,
                                                                const std::vector<std::string>& soalIds) = 0;
  virtual void FindById(const Context& ctx, const std::string& id, JawabanPeserta& out) = 0;
  // The paper codes held by the bank's rows not yet corrected, the ones a new paper must not
  // repeat (a corrected row's code is free again: no scan is matched to it any more).
  virtual std::vector<std::string> FindUncheckedPaperCodesByBanksoalId(const Context& ctx,
                                                                       const std::string& banksoalId) = 0;
  virtual void FindByIdAndPesertaId(const Context& ctx, const std::string& id, const std::string& pesertaId,
                                    JawabanPeserta& out) = 0;
  virtual std::vector<JawabanPeserta> FindByJadwalIdAndPesertaIds(const Context& ctx, const std::string& jadwalId,
                                                                  const std::vector<std::string>& pesertaIds) = 0;
  virtual std::vector<JawabanPeserta> FindByPesertaIdAndJadwalId(const Context& ctx, const std::string& pesertaId,
                                                                 const std::string& jadwalId) = 0;
  virtual std::vector<JawabanPeserta> FindByPesertaIdAndJadwalIdAndBanksoalId(const Context& ctx,
                                                                              const std::string& pesertaId,
                                                                              const std::string& jadwalId,
                                                                              const std::string& banksoalId) = 0;
  // The whole paper read inside the caller's transaction (the close, under its lock on the attempt).
  virtual std::vector<JawabanPeserta> FindByPesertaIdAndJadwalIdAndBanksoalIdTx(const Context& ctx, Tx& tx,
                                                                                const std::string& pesertaId,
                                                                                const std::string& jadwalId,
                                                                                const std::string& banksoalId) = 0;
  virtual std::vector<JawabanPeserta> FindByPesertaIdAndJadwalIdAndPart(const Context& ctx,
                                                                        const std::string& pesertaId,
                                                                        const std::string& jadwalId,
                                                                        std::int64_t part) = 0;
  // Sets point 0, checked and iscorrect false on the attempt's rows; answers stay. A row whose
  // paper code an uncorrected row of the bank has taken meanwhile comes back without code.
  virtual void ResetChecked(const Context& ctx, const std::string& jadwalId, const std::string& banksoalId,
                            const std::string& pesertaId) = 0;
  // One multi-row statement; an empty list writes nothing.
  virtual void SaveAll(const Context& ctx, const std::vector<JawabanPeserta>& rows) = 0;
  // Writes the paper only while the attempt has none: under a lock on the attempt row, so two
  // first loads can never store two papers. False (nothing written) when a paper exists already.
  // A paper code another uncorrected row of the bank holds violates the unique (banksoal_id,
  // paper_code) of those rows and is thrown as component::DbError with unique_violation().
  virtual bool SaveAllIfNoPaper(const Context& ctx, const std::string& siswaUjianId,
                                const std::vector<JawabanPeserta>& rows) = 0;
  virtual std::vector<BanksoalCorrection> SelectBanksoalIdNotChecked(const Context& ctx,
                                                                     const std::vector<std::int64_t>& tipeSoals) = 0;
  virtual dto::Pagination<JawabanPeserta> SelectNotChecked(const Context& ctx, const dto::QueryAnswer& q) = 0;
  // Every column by the record's id, inside a transaction that has locked the row first
  // (FindByIdForUpdateTx, FindByBanksoalAndPaperCodeForUpdateTx): the whole row read earlier is
  // written back, so without that lock it would undo another writer's change.
  virtual void UpdateTx(const Context& ctx, Tx& tx, const JawabanPeserta& row) = 0;

  // ---- the exam road: narrow writes of a running attempt (siswaUjianId names the attempt)
  // jawab, answered and updated_at of the participant's row of that attempt's paper.
  virtual ExamWrite StoreAnswer(const Context& ctx, const std::string& siswaUjianId, const std::string& rowId,
                                const std::string& pesertaId, const std::string& jawab, bool answered,
                                const Time& updatedAt) = 0;
  // ragu_ragu alone.
  virtual ExamWrite UpdateDoubt(const Context& ctx, const std::string& siswaUjianId, const std::string& rowId,
                                const std::string& pesertaId, bool ragu) = 0;
  // Replaces jawab by change(current jawab) with the row locked, so two changes of one row never
  // undo each other (an essay picture and a save). Other columns stay.
  virtual ExamWrite ChangeJawab(const Context& ctx, const std::string& siswaUjianId, const std::string& rowId,
                                const std::string& pesertaId,
                                const std::function<std::string(const NullString& current)>& change) = 0;
  // point, iscorrect, checked = true and updated_at of the listed rows, in one statement inside
  // the close's transaction.
  virtual void UpdateScoresTx(const Context& ctx, Tx& tx, const std::vector<JawabanPesertaScore>& scores,
                              const Time& updatedAt) = 0;

  // ---- hand correction
  // The row with that id, locked for update inside the caller's transaction; zero record when none.
  virtual void FindByIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& id, JawabanPeserta& out) = 0;
  // The bank's rows not yet corrected with that paper code (the rows a code is unique among) in
  // created_at order, locked for update; at most two are read, enough to tell one row from several.
  virtual std::vector<JawabanPeserta> FindByBanksoalAndPaperCodeForUpdateTx(const Context& ctx, Tx& tx,
                                                                            const std::string& banksoalId,
                                                                            const std::string& paperCode) = 0;
  // ai_opinion and updated_at alone; false when no row has that id.
  virtual bool UpdateAiOpinion(const Context& ctx, const std::string& id, const std::string& opinion,
                               const Time& updatedAt) = 0;
  // ResetChecked inside the caller's transaction (regeneration of one result).
  virtual void ResetCheckedTx(const Context& ctx, Tx& tx, const std::string& jadwalId, const std::string& banksoalId,
                              const std::string& pesertaId) = 0;
};

// The participant's exam sheet. Every operation takes the participant from the request value
// "x-peserta" and works on his running attempt. Errors are thrown: domain::ErrUjianNotFound (no
// running attempt, or a row that is not his in it), ErrUjianInvalid, ErrAnswerInvalid,
// ErrSoalNotFound, ErrRaceConditionError (a second sheet load while one runs), or failures.
class JawabanPesertaService {
 public:
  virtual ~JawabanPesertaService() = default;
  // Sets or clears the doubt flag of a row.
  virtual void Doubt(const Context& ctx, const std::string& id, bool ragu) = 0;
  // The sheet of the current part; builds the paper at the first load and closes the attempt
  // when its time is up.
  virtual dto::DeltaRes Index(const Context& ctx) = 0;
  // Saves one answer; it is durable when this returns.
  virtual void Store(const Context& ctx, const std::string& id, const std::string& jawab,
                     const std::string& progress) = 0;
  // Attaches a picture (a data URL) to an essay answer: {url, image id, storage path}.
  struct UploadResult {
    std::string Url;
    std::string ImageId;
    std::string Path;
  };
  virtual UploadResult Upload(const Context& ctx, const std::string& id, const DataURLText& picture) = 0;
};

}  // namespace cbt::domain
