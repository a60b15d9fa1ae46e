#pragma once
// Question banks: the rows of "banksoals". A bank names its subject, optionally a competence
// blueprint, a per-type quota of questions for every participant's paper, the order in which its
// questions are read, an owner, a lock and its supporting material.
#include <cstdint>
#include <string>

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

// Failures are thrown (domain::Failure, domain::DeadlineExceeded) as the database reports them.
class BanksoalRepository {
 public:
  virtual ~BanksoalRepository() = default;
  // The bank with that id; a zero record (empty Id) when there is none.
  virtual Banksoal FindById(const Context& ctx, const std::string& id) = 0;
};

}  // namespace cbt::domain
