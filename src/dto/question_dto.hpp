#pragma once
// The question routes' own requests and answers (the editor form itself is CreateSoalReq).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/competence_dto.hpp"
#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// The question list: one bank's questions, page by page, optionally of one type (0 = every type).
struct QuerySoal {
  PaginationReq Paging;
  std::string BanksoalId;
  int TipeSoal = 0;
};

// One answer-key row as listed: texts with the asset base URL put back; NULL texts as "".
struct JawabanSoalData {
  std::string Id;
  std::string SoalId;
  std::string TextJawaban;
  bool Correct = false;
  std::string LabelMark;
};
CBT_RECORD(JawabanSoalData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(TextJawaban, "text_jawaban", ""),
  CBT_FIELD(Correct, "correct", ""),
  CBT_FIELD(LabelMark, "label_mark", ""))

// One question as the list answers it. "jawabans" is null for a question without rows.
struct SoalData {
  std::string Id;
  std::string BanksoalId;
  int TipeSoal = 0;
  bool CaseSensitive = false;
  std::string Pertanyaan;
  int Layout = 0;
  bool AbsoluteEval = false;
  int Sequence = 0;
  bool PaperAnswer = false;
  std::string CreatedAt;  // "07 Mar 24 09:05 +0700", local time
  std::map<std::string, std::string> Supports;
  std::optional<std::vector<JawabanSoalData>> Jawabans;
  std::string CompetenceItemId;
  CompetenceItemData CompetenceItem;
};
CBT_RECORD(SoalData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""),
  CBT_FIELD(CaseSensitive, "case_sensitive", ""),
  CBT_FIELD(Pertanyaan, "pertanyaan", ""),
  CBT_FIELD(Layout, "layout", ""),
  CBT_FIELD(AbsoluteEval, "absolute_eval", ""),
  CBT_FIELD(Sequence, "sequence", ""),
  CBT_FIELD(PaperAnswer, "paper_answer", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(Supports, "supports", ""),
  CBT_FIELD(Jawabans, "jawabans", ""),
  CBT_FIELD(CompetenceItemId, "competence_item_id", ""),
  CBT_FIELD(CompetenceItem, "competence_item", ""))

// The manual position of one question.
struct SoalSequenceReq {
  std::string SoalId;
  int Sequence = 0;
};
CBT_RECORD(SoalSequenceReq,
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(Sequence, "sequence", ""))

// Several questions assigned to one competence item.
struct SoalCompetenceItemReq {
  std::vector<std::string> Id;
  std::string CompetenceItemId;
};
CBT_RECORD(SoalCompetenceItemReq,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(CompetenceItemId, "competence_item_id", ""))

// The body of the question delete.
struct SoalDeleteReq {
  std::vector<std::string> Id;
};
CBT_RECORD(SoalDeleteReq, CBT_FIELD(Id, "id", ""))

}  // namespace cbt::dto
