#pragma once
// The participant's question sheet and the answers of the exam routes that write a paper row.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/banksoal_dto.hpp"
#include "dto/soal_request.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"

namespace cbt::dto {

struct DeltaQuestion {
  std::string Id;
  json::Raw Qanswers{"null"};  // the options in the form of the question type
  std::string Question;        // with the asset base URL filled in
  std::int64_t TipeSoal = 0;
  std::int64_t Layout = 0;
  bool PaperAnswer = false;
  std::map<std::string, std::string> Supports;  // never null
};
CBT_RECORD(DeltaQuestion,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Qanswers, "qanswers", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""),
  CBT_FIELD(Layout, "layout", ""),
  CBT_FIELD(PaperAnswer, "paper_answer", ""),
  CBT_FIELD(Supports, "supports", ""))

struct DeltaAnswer {
  std::string Id;           // the paper row: what saving, doubt and upload take
  json::Raw Jawab{"\"\""};  // the current answer parsed by question type
  bool Answered = false;
  bool Ragu = false;
  std::string PaperCode;    // "" when NULL
  DeltaQuestion Question;
};
CBT_RECORD(DeltaAnswer,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Jawab, "jawab", ""),
  CBT_FIELD(Answered, "answered", ""),
  CBT_FIELD(Ragu, "ragu", ""),
  CBT_FIELD(PaperCode, "paper_code", ""),
  CBT_FIELD(Question, "question", ""))

struct DeltaDetail {
  std::int64_t SisaWaktu = 0;       // remaining seconds
  bool AllowVoid = false;
  std::int64_t LastPart = 0;
  std::int64_t TotalPart = 0;
  bool Transition = false;
  std::int64_t TransitionWait = 0;  // seconds until the wait between parts ends; negative once over
};
CBT_RECORD(DeltaDetail,
  CBT_FIELD(SisaWaktu, "sisa_waktu", ""),
  CBT_FIELD(AllowVoid, "allow_void", ""),
  CBT_FIELD(LastPart, "last_part", ""),
  CBT_FIELD(TotalPart, "total_part", ""),
  CBT_FIELD(Transition, "transition", ""),
  CBT_FIELD(TransitionWait, "transition_wait", ""))

struct DeltaRes {
  bool Finished = false;  // this load closed the attempt (its time was up)
  DeltaDetail Detail;
  std::optional<std::vector<DeltaAnswer>> Answers;  // null when the sheet has no entry
  std::vector<BanksoalSupportData> Supports;        // never null; stored paths as public URLs
};
CBT_RECORD(DeltaRes,
  CBT_FIELD(Finished, "finished", ""),
  CBT_FIELD(Detail, "detail", ""),
  CBT_FIELD(Answers, "answers", ""),
  CBT_FIELD(Supports, "supports", ""))

// POST "/api/v1/ujian-peserta/submit".
struct JawabanSubmit {
  std::string Id;        // the paper row
  std::string Jawab;     // the answer in the stored form of its question type
  std::string Progress;  // "answered/total" of the current sheet, passed to the proctors
};
CBT_RECORD(JawabanSubmit,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Jawab, "jawab", ""),
  CBT_FIELD(Progress, "progress", ""))

// POST "/api/v1/ujian-peserta/ragu".
struct JawabanRagu {
  std::string Id;
  bool Ragu = false;
};
CBT_RECORD(JawabanRagu,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Ragu, "ragu", ""))

// POST "/api/v1/ujian-peserta/upload": a data URL of a PNG or JPEG picture.
struct JawabanUpload {
  std::string Id;
  std::string Base64;
};
CBT_RECORD(JawabanUpload,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Base64, "base64", ""))

// The essay answer form (type 2): the text and the pictures attached to it.
struct FillEsayStudent {
  std::string Text;
  std::optional<std::vector<IdTextData>> Images;  // null only when read from an unreadable text
};
CBT_RECORD(FillEsayStudent,
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Images, "images", ""))

// The agree-or-disagree answer of one statement (type 9): the participant's text and choice.
struct TextRight {
  std::string Text;
  std::string Right;
};
CBT_RECORD(TextRight,
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Right, "right", ""))

// The answer of the upload route.
struct UploadAnswerRes {
  std::string Url;
  IdTextData Image;  // {"id": the picture's ULID, "text": its storage path}
};
CBT_RECORD(UploadAnswerRes,
  CBT_FIELD(Url, "url", ""),
  CBT_FIELD(Image, "image", ""))

}  // namespace cbt::dto
