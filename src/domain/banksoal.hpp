#pragma once
// Question banks: the rows of "banksoals". A bank names its subject, optionally a competence
// blueprint, a per-type quota of questions for every participant's paper, the order in which its
// questions are read, an owner, a lock and its supporting material.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/banksoal_dto.hpp"
#include "dto/response.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// Values of Banksoal::SequenceType.
inline constexpr std::int64_t kSequenceByType = 0;    // by question type, then creation time
inline constexpr std::int64_t kSequenceByHand = 1;    // by the questions' own sequence number

struct Banksoal {
  std::string Id;            // random UUID
  NullString CompetenceId;   // the blueprint; NULL when the bank follows none
  std::string KodeBanksoal;  // the bank's code
  bool IsLocked = false;
  std::int64_t SequenceType = 0;
  NullString KeyLock;        // bcrypt hash of the lock secret
  NullString LockBy;         // who locked it
  NullString Persen;         // per-type weights: JSON text
  NullString MatpelId;       // the subject
  NullString Author;         // the owning administrator
  std::int64_t Code01Max = 0;  // per-type quotas, question types 1 to 16
  std::int64_t Code02Max = 0;
  std::int64_t Code03Max = 0;
  std::int64_t Code04Max = 0;
  std::int64_t Code05Max = 0;
  std::int64_t Code06Max = 0;
  std::int64_t Code07Max = 0;
  std::int64_t Code08Max = 0;
  std::int64_t Code09Max = 0;
  std::int64_t Code10Max = 0;
  std::int64_t Code11Max = 0;
  std::int64_t Code12Max = 0;
  std::int64_t Code13Max = 0;
  std::int64_t Code14Max = 0;
  std::int64_t Code15Max = 0;
  std::int64_t Code16Max = 0;
  NullTime CreatedAt;
  NullTime UpdatedAt;
  NullString Supports;       // JSON list of the supporting material
};
CBT_RECORD(Banksoal,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(CompetenceId, "competence_id", ""),
  CBT_FIELD(KodeBanksoal, "kode_banksoal", ""),
  CBT_FIELD(IsLocked, "is_locked", ""),
  CBT_FIELD(SequenceType, "sequence_type", ""),
  CBT_FIELD(KeyLock, "key_lock", ""),
  CBT_FIELD(LockBy, "lock_by", ""),
  CBT_FIELD(Persen, "persen", ""),
  CBT_FIELD(MatpelId, "matpel_id", ""),
  CBT_FIELD(Author, "author", ""),
  CBT_FIELD(Code01Max, "code01_max", ""),
  CBT_FIELD(Code02Max, "code02_max", ""),
  CBT_FIELD(Code03Max, "code03_max", ""),
  CBT_FIELD(Code04Max, "code04_max", ""),
  CBT_FIELD(Code05Max, "code05_max", ""),
  CBT_FIELD(Code06Max, "code06_max", ""),
  CBT_FIELD(Code07Max, "code07_max", ""),
  CBT_FIELD(Code08Max, "code08_max", ""),
  CBT_FIELD(Code09Max, "code09_max", ""),
  CBT_FIELD(Code10Max, "code10_max", ""),
  CBT_FIELD(Code11Max, "code11_max", ""),
  CBT_FIELD(Code12Max, "code12_max", ""),
  CBT_FIELD(Code13Max, "code13_max", ""),
  CBT_FIELD(Code14Max, "code14_max", ""),
  CBT_FIELD(Code15Max, "code15_max", ""),
  CBT_FIELD(Code16Max, "code16_max", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""),
  CBT_FIELD(Supports, "supports", ""))

// The quota of question type `tipe` (1 to 16); 0 outside that range.
std::int64_t Quota(const Banksoal& b, int tipe);
// The sixteen quota columns as the per-type counter, and back.
dto::TipeSoalCounter QuotasOf(const Banksoal& b);
void SetQuotas(Banksoal& b, const dto::TipeSoalCounter& c);
// The counter's slot of question type `tipe`; nullptr outside 1 to 16.
std::int64_t* CounterSlot(dto::TipeSoalCounter& c, int tipe);
// The stored weights; all zeros when the text is NULL or does not decode.
dto::TipeSoalCounter WeightsOf(const Banksoal& b);
// The stored supporting material; empty when NULL, "", the JSON null or undecodable.
std::vector<dto::BanksoalSupportData> SupportsOf(const Banksoal& b);

// The lineage of a bank made as a copy: the ids of the banks whose questions it holds copies of,
// nearest first, joined by ",". A bank has one row at most (a unique key on banksoal_id).
struct BanksoalChain {
  std::string Id;          // ULID
  std::string BanksoalId;
  NullString Chain;
  // Chain split at ","; filled when read, never written (not in the field table: no column).
  std::vector<std::string> Chains;
};
CBT_RECORD(BanksoalChain,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(Chain, "chain", ""))

// Reads select every column; writes write every column. Lookups of one row give a zero record
// (empty Id) when there is none. Failures are thrown (domain::Failure, domain::DeadlineExceeded)
// as the database reports them; nothing is logged here. Lists of ids that are empty match nothing.
class BanksoalRepository {
 public:
  virtual ~BanksoalRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  virtual void DeleteById(const Context& ctx, const std::string& id) = 0;
  // Newest first.
  virtual std::vector<Banksoal> Find(const Context& ctx) = 0;
  // One author's banks, newest first.
  virtual std::vector<Banksoal> FindByAuthor(const Context& ctx, const std::string& author) = 0;
  virtual Banksoal FindByCode(const Context& ctx, const std::string& code) = 0;
  // The bank with that id; a zero record (empty Id) when there is none.
  virtual Banksoal FindById(const Context& ctx, const std::string& id) = 0;
  // No order.
  virtual std::vector<Banksoal> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Filtered by author, code substring (a LIKE pattern: "%" and "_" act as wildcards) and subject
  // where given; newest first. "to" is the number of rows on the page.
  virtual dto::Pagination<Banksoal> Paginate(const Context& ctx, const dto::QueryBanksoal& q) = 0;
  virtual void Save(const Context& ctx, const Banksoal& b) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Banksoal>& list) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const Banksoal& b) = 0;
  // The writes of the operations that change one part of a bank, each touching only the columns
  // it owns, so that two changes of one bank at the same time both hold.
  // The bank update's columns: code, subject, competence, order, quotas, weights and updated_at.
  virtual void UpdateDetails(const Context& ctx, const Banksoal& b) = 0;
  virtual void UpdateAuthor(const Context& ctx, const std::string& id, const std::string& author) = 0;
  // Locks the bank if it is unlocked; false when it is locked already or gone.
  virtual bool LockIfUnlocked(const Context& ctx, const std::string& id, const std::string& keyLock,
                              const std::string& lockBy) = 0;
  // Unlocks the bank if it is still locked with that hash; false otherwise.
  virtual bool UnlockIfKey(const Context& ctx, const std::string& id, const std::string& keyLock) = 0;
  // The bank with its row locked until the transaction ends (a zero record when there is none),
  // and the supports written under that lock.
  virtual Banksoal FindByIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& id) = 0;
  virtual void UpdateSupportsTx(const Context& ctx, Tx& tx, const std::string& id, const NullString& supports) = 0;
};

class BanksoalChainRepository {
 public:
  virtual ~BanksoalChainRepository() = default;
  virtual BanksoalChain FindByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const BanksoalChain& chain) = 0;
  // Records `sourceId` in the lineage of bank `banksoalId`: a new row (id `id`) when the bank has
  // none, else the source added at the end of its chain unless listed. One statement on the unique
  // bank key, so two pastes into a bank without lineage leave one row that lists both sources.
  virtual void AddSourceTx(const Context& ctx, Tx& tx, const std::string& id, const std::string& banksoalId,
                           const std::string& sourceId) = 0;
};

// The one service behind every bank route. The caller is the request's administrator (request
// value "x-user"). Owner rule of the operations on one bank by id, of the paste and of the copies
// at creation: head masters ("EVIL") and operators ("OPRA") act on any bank, every other role only
// on the banks it authored; a bank of another author answers as not found. Failures are thrown: named domain errors, the texts below,
// or domain::Failure.
class BanksoalService {
 public:
  virtual ~BanksoalService() = default;
  // Every bank for "EVIL" and "OPRA", else the caller's own; newest first.
  virtual std::vector<dto::BanksoalShort> Select(const Context& ctx) = 0;
  // One page; only "EVIL" lists other authors' banks.
  virtual dto::Pagination<dto::BanksoalData> Index(const Context& ctx, const dto::QueryBanksoal& q) = 0;
  virtual dto::BanksoalInquiry Show(const Context& ctx, const std::string& id) = 0;
  // A new bank owned by the caller, with its media folder, filled with the questions of the banks
  // of CopyFromId that the caller may copy from; the banks it could not copy (missing, another
  // author's, or a failed paste) are answered, the bank stays. Without a competence the weights
  // must total 100.
  virtual dto::BanksoalCreateResult Save(const Context& ctx, const dto::BanksoalCreateReq& req) = 0;
  // The bank of req.Id: code, subject, competence, order, quotas and weights.
  virtual void Update(const Context& ctx, const dto::BanksoalCreateReq& req) = 0;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // A new bank copied from the given one, with copies of its questions and answer-key rows. Texts
  // are judged again as they are copied: answers those not copied as they were (changed, or
  // refused with their question left out), empty when every text was copied as it stood.
  virtual std::vector<dto::SkippedText> Duplicate(const Context& ctx, const std::string& id) = 0;
  // Copies of the listed questions of bank `source` in bank `target`; answers as Duplicate does.
  virtual std::vector<dto::SkippedText> Paste(const Context& ctx, const std::string& source,
                                              const std::string& target, const std::vector<std::string>& soalIds) = 0;
  virtual void Transfer(const Context& ctx, const std::string& id, const std::string& newAuthor) = 0;
  virtual void Locked(const Context& ctx, const std::string& id, const std::string& secret) = 0;
  virtual void Unlocked(const Context& ctx, const std::string& id, const std::string& secret) = 0;
  virtual void AddSupport(const Context& ctx, const std::string& id, const dto::BanksoalSupportData& entry) = 0;
  // Removes every entry with that code.
  virtual void DeleteSupport(const Context& ctx, const std::string& id, const std::string& code) = 0;
  virtual dto::BanksoalPreview Preview(const Context& ctx, const std::string& id) = 0;
  // The document imports: a saved upload (Word, zipped HTML pages, zip of images) or a Google
  // Docs document into the bank. They answer the tables that stored no question (empty when every
  // table did); a document of which no question could be read is refused.
  virtual std::vector<dto::SkippedTable> Upload(const Context& ctx, const std::string& id, const std::string& path) = 0;
  virtual std::vector<dto::SkippedTable> GoogleInsert(const Context& ctx, const std::string& id,
                                                      const std::string& docId) = 0;
  // The single-bank archive: its public URL; the restore creates a new bank from a saved archive
  // and answers how many of its stored files could not be written and the question texts it did
  // not store as they came.
  virtual std::string Backup(const Context& ctx, const std::string& id) = 0;
  virtual dto::RestoreResult Restore(const Context& ctx, const std::string& path) = 0;
};

}  // namespace cbt::domain
