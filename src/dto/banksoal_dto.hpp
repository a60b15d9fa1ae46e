#pragma once
// Request and answer records of the question banks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/question_dto.hpp"
#include "dto/response.hpp"
#include "dto/skipped_dto.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// One integer per question type: a bank's quotas ("jumlah"), its weights ("persen") and, in the
// bank list, the questions already entered ("inputted"). The field order is the one the clients
// know, not the order of the type numbers; domain/banksoal.hpp maps fields to type numbers.
struct TipeSoalCounter {
  std::int64_t PilihanGanda = 0;         // type 1
  std::int64_t PilihanGandaKomplek = 0;  // type 4
  std::int64_t PilihanGandaCitra = 0;    // type 15
  std::int64_t Menjodohkan = 0;          // type 5
  std::int64_t IsianSingkat = 0;         // type 6
  std::int64_t Listening = 0;            // type 3
  std::int64_t Esay = 0;                 // type 2
  std::int64_t Mengurutkan = 0;          // type 7
  std::int64_t BenarSalah = 0;           // type 8
  std::int64_t SetujuTidak = 0;          // type 9
  std::int64_t MenjodohkanMany = 0;      // type 10
  std::int64_t MatrixText = 0;           // type 11
  std::int64_t MatrixCheckbox = 0;       // type 12
  std::int64_t Groupping = 0;            // type 13
  std::int64_t BlankSpace = 0;           // type 14
  std::int64_t ImageLabeling = 0;        // type 16
  friend bool operator==(const TipeSoalCounter&, const TipeSoalCounter&) = default;
};
CBT_RECORD(TipeSoalCounter,
  CBT_FIELD(PilihanGanda, "pilihan_ganda", ""),
  CBT_FIELD(PilihanGandaKomplek, "pilihan_ganda_komplek", ""),
  CBT_FIELD(PilihanGandaCitra, "pilihan_ganda_citra", ""),
  CBT_FIELD(Menjodohkan, "menjodohkan", ""),
  CBT_FIELD(IsianSingkat, "isian_singkat", ""),
  CBT_FIELD(Listening, "listening", ""),
  CBT_FIELD(Esay, "esay", ""),
  CBT_FIELD(Mengurutkan, "mengurutkan", ""),
  CBT_FIELD(BenarSalah, "benar_salah", ""),
  CBT_FIELD(SetujuTidak, "setuju_tidak", ""),
  CBT_FIELD(MenjodohkanMany, "menjodohkan_many", ""),
  CBT_FIELD(MatrixText, "matrix_text", ""),
  CBT_FIELD(MatrixCheckbox, "matrix_checkbox", ""),
  CBT_FIELD(Groupping, "groupping", ""),
  CBT_FIELD(BlankSpace, "blank_space", ""),
  CBT_FIELD(ImageLabeling, "image_labeling", ""))

// The bank list's query: "page", "perPage", "code", "authorId" and "matpelId". The sort keys are
// read by nobody: the list is always newest first.
struct QueryBanksoal {
  PaginationReq Paging;
  std::string Code;      // substring of the code
  std::string AuthorID;  // one author's banks
  std::string MatpelID;  // one subject's banks
};

// One piece of a bank's supporting material. For the types "SP_REFERENCE" and "LT_DIRECT" the
// value is a storage path.
struct BanksoalSupportData {
  std::string Code;
  std::string Type;
  std::string Name;
  std::string Value;
};
CBT_RECORD(BanksoalSupportData,
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Type, "type", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Value, "value", ""))

inline constexpr const char* kSupportReference = "SP_REFERENCE";
inline constexpr const char* kSupportListeningDirect = "LT_DIRECT";

// The body of bank create and update. Id is never bound from a body: the handler puts in the
// path's id. "copy_from_id" is read on create only.
struct BanksoalCreateReq {
  std::string Id;
  std::string KodeBanksoal;
  std::string MatpelId;
  std::string CompetenceId;
  std::int64_t SequenceType = 0;
  std::vector<std::string> CopyFromId;
  TipeSoalCounter Jumlah;
  TipeSoalCounter Persen;
};
CBT_RECORD(BanksoalCreateReq,
  CBT_FIELD(KodeBanksoal, "kode_banksoal", "required"),
  CBT_FIELD(MatpelId, "matpel_id", "required,uuid"),
  CBT_FIELD(CompetenceId, "competence_id", ""),
  CBT_FIELD(SequenceType, "sequence_type", "min=0,max=1"),
  CBT_FIELD(CopyFromId, "copy_from_id", ""),
  CBT_FIELD(Jumlah, "jumlah", ""),
  CBT_FIELD(Persen, "persen", ""))

// A bank of "copy_from_id" whose questions did not reach the new bank: its id and the reason (the
// error's text, "Data yang diminta tidak ditemukan" for a bank that is missing or that the caller
// may not copy from).
struct BanksoalCopySkipped {
  std::string Id;
  std::string Reason;
};
CBT_RECORD(BanksoalCopySkipped,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Reason, "reason", ""))

// What a create did besides storing the bank: the copies it could not make, in list order, and the
// copied texts not copied as they were (both empty when every listed bank was copied as it
// stood; the route then answers the empty text).
struct BanksoalCreateResult {
  std::vector<BanksoalCopySkipped> NotCopied;
  std::vector<SkippedText> Texts;
};
CBT_RECORD(BanksoalCreateResult, CBT_FIELD(NotCopied, "not_copied", ""), CBT_FIELD(Texts, "texts", ""))

// A bank as the list (and the preview) answers it; NULL texts as "".
struct BanksoalData {
  std::string Id;
  std::string CompetenceId;
  std::string CompetenceCode;
  std::string CompetenceName;
  std::string KodeBanksoal;
  TipeSoalCounter JumlahSoal;
  bool IsLocked = false;
  std::string LockBy;
  TipeSoalCounter Persen;
  TipeSoalCounter Inputted;
  std::string MatpelId;
  std::string MatpelName;
  std::string Author;
  std::string AuthorName;
  std::int64_t SequenceType = 0;
  std::optional<std::vector<BanksoalSupportData>> Supports;  // the list and show answer [], never null
};
CBT_RECORD(BanksoalData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(CompetenceId, "competence_id", ""),
  CBT_FIELD(CompetenceCode, "competence_code", ""),
  CBT_FIELD(CompetenceName, "competence_name", ""),
  CBT_FIELD(KodeBanksoal, "kode_banksoal", ""),
  CBT_FIELD(JumlahSoal, "jumlah_soal", ""),
  CBT_FIELD(IsLocked, "is_locked", ""),
  CBT_FIELD(LockBy, "lock_by", ""),
  CBT_FIELD(Persen, "persen", ""),
  CBT_FIELD(Inputted, "inputted", ""),
  CBT_FIELD(MatpelId, "matpel_id", ""),
  CBT_FIELD(MatpelName, "matpel_name", ""),
  CBT_FIELD(Author, "author", ""),
  CBT_FIELD(AuthorName, "author_name", ""),
  CBT_FIELD(SequenceType, "sequence_type", ""),
  CBT_FIELD(Supports, "supports", ""))

// One bank for the editor: no quotas, weights or lock state.
struct BanksoalInquiry {
  std::string Id;
  std::string KodeBanksoal;
  std::string CompetenceId;
  std::string CompetenceCode;
  std::string CompetenceName;
  std::string MatpelId;
  std::string MatpelName;
  std::int64_t SequenceType = 0;
  std::vector<BanksoalSupportData> Supports;
};
CBT_RECORD(BanksoalInquiry,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(KodeBanksoal, "kode_banksoal", ""),
  CBT_FIELD(CompetenceId, "competence_id", ""),
  CBT_FIELD(CompetenceCode, "competence_code", ""),
  CBT_FIELD(CompetenceName, "competence_name", ""),
  CBT_FIELD(MatpelId, "matpel_id", ""),
  CBT_FIELD(MatpelName, "matpel_name", ""),
  CBT_FIELD(SequenceType, "sequence_type", ""),
  CBT_FIELD(Supports, "supports", ""))

// A bank in a selection list (also the bank of a result row).
struct BanksoalShort {
  std::string Id;
  std::string KodeBanksoal;
  std::string MatpelName;
};
CBT_RECORD(BanksoalShort,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(KodeBanksoal, "kode_banksoal", ""),
  CBT_FIELD(MatpelName, "matpel_name", ""))

// Copy the listed questions of bank Id into bank Target.
struct BanksoalPasteReq {
  std::string Id;
  std::string Target;
  std::vector<std::string> Soals;
};
CBT_RECORD(BanksoalPasteReq,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Target, "target", ""),
  CBT_FIELD(Soals, "soals", ""))

// Hand bank Id to the administrator Target.
struct BanksoalTransfer {
  std::string Id;
  std::string Target;
};
CBT_RECORD(BanksoalTransfer,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Target, "target", ""))

// Lock and unlock. Id is the path's id, never bound from the body. bcrypt reads at most 72 bytes
// of a secret, so a longer one is refused (the handler checks bytes; the rule counts characters).
inline constexpr std::size_t kLockSecretMaxBytes = 72;
struct BaksoalLockReq {
  std::string Id;
  std::string Secret;
};
CBT_RECORD(BaksoalLockReq, CBT_FIELD(Secret, "secret", "required"))

// The whole bank ready for display.
struct BanksoalPreview {
  BanksoalData Banksoal;
  std::vector<SoalData> Soal;
};
CBT_RECORD(BanksoalPreview,
  CBT_FIELD(Banksoal, "banksoal", ""),
  CBT_FIELD(Soal, "soal", ""))

// The Google Docs import body.
struct BanksoalGoogleInsertReq {
  std::string BanksoalId;
  std::string DocId;
};
CBT_RECORD(BanksoalGoogleInsertReq,
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(DocId, "doc_id", ""))

}  // namespace cbt::dto
