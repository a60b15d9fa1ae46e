#pragma once
// The papers: for every attempt one row of "jawaban_pesertas" per question selected for the
// participant, in paper order (created_at), each holding the answer, the doubt flag and the points.
#include <cstdint>
#include <string>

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

// Failures are thrown (domain::Failure, domain::DeadlineExceeded) as the database reports them.
class JawabanPesertaRepository {
 public:
  virtual ~JawabanPesertaRepository() = default;
  // True when at least one paper row names the bank.
  virtual bool ExistsByBanksoalId(const Context& ctx, const std::string& banksoalId) = 0;
  // True when at least one paper row has both the bank and the question.
  virtual bool ExistsByBanksoalIdSoalId(const Context& ctx, const std::string& banksoalId,
                                        const std::string& soalId) = 0;
};

}  // namespace cbt::domain
