#pragma once
// Bodies and answers of the AI chat and the AI question generators.
#include <cstdint>
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

// A chat message as the administrators' application sends it; nothing is validated. An empty
// session_id starts a new session.
struct PromptRequest {
  std::string LocationId;
  std::string LocationId2;
  std::string SessionId;
  std::string Message;
};
CBT_RECORD(PromptRequest,
  CBT_FIELD(LocationId, "location_id", ""),
  CBT_FIELD(LocationId2, "location_id2", ""),
  CBT_FIELD(SessionId, "session_id", ""),
  CBT_FIELD(Message, "message", ""))

struct PromptResponse {
  std::string Id;  // the stored user message
  std::string SessionId;
  std::string Message;
};
CBT_RECORD(PromptResponse,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(SessionId, "session_id", ""),
  CBT_FIELD(Message, "message", ""))

// One option as the provider writes it (and as the option generator answers it).
struct GenerateAiAnswerQuestion {
  std::string Text;
  bool IsTrue = false;
};
CBT_RECORD(GenerateAiAnswerQuestion,
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(IsTrue, "is_true", ""))

// One question as the provider writes it; QuestionType is the provider's label (may be empty).
struct GenerateAiQuestion {
  std::string Question;
  std::string QuestionType;
  std::vector<GenerateAiAnswerQuestion> Answers;
};
CBT_RECORD(GenerateAiQuestion,
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(QuestionType, "question_type", ""),
  CBT_FIELD(Answers, "answers", ""))

// Questions on a topic. Total is free text written into the prompt ("5 soal 5 opsi"); Level is
// asked for by the client and required, but changes nothing.
struct GenerateSoalReq {
  std::string QuestionType;
  std::string Topic;
  std::string Level;
  std::string Total;
  std::string BanksoalId;
};
CBT_RECORD(GenerateSoalReq,
  CBT_FIELD(QuestionType, "question_type", "required"),
  CBT_FIELD(Topic, "topic", "required"),
  CBT_FIELD(Level, "level", "required"),
  CBT_FIELD(Total, "total", "required"),
  CBT_FIELD(BanksoalId, "banksoal_id", "required"))

// Answer options for one question text; nothing is stored.
struct GenerateOptionReq {
  std::string Question;
  std::int64_t Total = 0;
};
CBT_RECORD(GenerateOptionReq,
  CBT_FIELD(Question, "question", "required"),
  CBT_FIELD(Total, "total", "required"))

// Questions made from teaching material.
struct GenerateRawMaterialQuestionReq {
  std::string BanksoalId;
  std::string QuestionType;
  std::int64_t Total = 0;
  std::string Content;
};
CBT_RECORD(GenerateRawMaterialQuestionReq,
  CBT_FIELD(BanksoalId, "banksoal_id", "required"),
  CBT_FIELD(QuestionType, "question_type", "required"),
  CBT_FIELD(Total, "total", "required"),
  CBT_FIELD(Content, "content", "required"))

// Raw question text converted into questions.
struct ConvertRawSoalReq {
  std::string BanksoalId;
  std::string Content;
};
CBT_RECORD(ConvertRawSoalReq,
  CBT_FIELD(BanksoalId, "banksoal_id", "required"),
  CBT_FIELD(Content, "content", "required"))

// The number of questions stored.
struct ConvertRawSoalResp {
  std::int64_t Total = 0;
};
CBT_RECORD(ConvertRawSoalResp, CBT_FIELD(Total, "total", ""))

}  // namespace cbt::dto
