#pragma once
// Request and answer records of hand correction: the queue, the page of answers, a hand point,
// the AI opinion and the scanned answer papers.
#include <cstdint>
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// One line of the correction queue: a bank with answers still waiting for a point.
struct BanksoalCorrection {
  std::string Id;            // the bank
  std::string BanksoalCode;  // its kode_banksoal
  std::int64_t Total = 0;    // unchecked answers of the asked type
};
CBT_RECORD(BanksoalCorrection,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalCode, "banksoal_code", ""),
  CBT_FIELD(Total, "total", ""))

// One unchecked answer as the corrector sees it.
struct EvaluationAnswer {
  std::string Id;          // the answer row
  std::string Pertanyaan;  // the question's HTML as stored (decrypted)
  std::string Reference;   // the reference answer, or a type-9 question's statements as one object
  double Similar = 0;      // 0..100: how close the essay is to the reference
  std::string Jawab;       // the answer; an essay's pictures as public addresses
  bool PaperAnswer = false;
  std::string PaperCode;
  std::string PaperUrl;    // always empty
  std::string AiOpinion;
};
CBT_RECORD(EvaluationAnswer,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Pertanyaan, "pertanyaan", ""),
  CBT_FIELD(Reference, "reference", ""),
  CBT_FIELD(Similar, "similar", ""),
  CBT_FIELD(Jawab, "jawab", ""),
  CBT_FIELD(PaperAnswer, "paper_answer", ""),
  CBT_FIELD(PaperCode, "paper_code", ""),
  CBT_FIELD(PaperUrl, "paper_url", ""),
  CBT_FIELD(AiOpinion, "ai_opinion", ""))

// POST "/api/v1/evaluations": the share of the question's weight awarded (1 = full).
struct EvaluationReq {
  std::string Id;
  double Point = 0;
};
CBT_RECORD(EvaluationReq,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Point, "point", ""))

// The AI's opinion on one answer; the point is only a suggestion and never stored.
struct EvaluationAiRes {
  std::string Id;
  std::string AiOpinion;
  double Point = 0;
};
CBT_RECORD(EvaluationAiRes,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(AiOpinion, "ai_opinion", ""),
  CBT_FIELD(Point, "point", ""))

// The reply the provider is asked for.
struct EvaluationAiPrompt {
  std::string Penjelasan;
  double NilaiAkhir = 0;
};
CBT_RECORD(EvaluationAiPrompt,
  CBT_FIELD(Penjelasan, "penjelasan", ""),
  CBT_FIELD(NilaiAkhir, "nilai_akhir", ""))

// One crop of an uploaded scan: the caller answers with the paper code it shows.
struct EvaluationPaperCrop {
  std::string Id;     // the crop id
  std::string Image;  // the crop's public address
};
CBT_RECORD(EvaluationPaperCrop,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Image, "image", ""))

// POST "/api/v1/evaluations/:id/code-paper".
struct EvaluationCodeReq {
  std::string Code;
};
CBT_RECORD(EvaluationCodeReq, CBT_FIELD(Code, "code", ""))

}  // namespace cbt::dto
