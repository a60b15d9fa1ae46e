#pragma once
// Pure pieces of the AI question generators: reading the provider's type labels, tidying its
// questions, quoting pasted text into a prompt, and laying generated questions out as the rows
// the question editor writes (so the editor, the exam sheet and the reports read them like any
// other question). Texts from the provider that become question HTML are HTML-escaped here; the
// accepted answers of a short-answer question are plain text compared with typed answers and
// stay as given.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/soal.hpp"
#include "dto/prompt_dto.hpp"
#include "util/types.hpp"

namespace cbt::collection::ai {

// The question type of a provider label, read loosely (case, " ", "_", "-", "/", "." ignored);
// 0 for a label outside the table.
int QuestionTypeFromAI(std::string_view label);
// The label's type, else 2 without answers, 4 with two or more correct answers, else 1.
int DetectConvertedQuestionType(const dto::GenerateAiQuestion& q);
// "left => right" (also "->", "|", "="; the first separator of that list found anywhere wins),
// both sides trimmed and non-empty; nullopt otherwise.
std::optional<std::pair<std::string, std::string>> SplitMatchingPair(std::string_view text);
// The trimmed, non-empty answer texts in order, and those joined with "\n".
std::vector<std::string> AnswerTexts(const std::vector<dto::GenerateAiAnswerQuestion>& answers);
std::string JoinedAnswerText(const std::vector<dto::GenerateAiAnswerQuestion>& answers);

// A double-quoted literal: backslash before '"' and '\', control characters as \n, \t, \xNN ...,
// printable characters (non-ASCII ones too) unchanged, invalid UTF-8 bytes as \xNN.
std::string QuoteText(std::string_view text);
// Pasted text placed inside <tag>…</tag> of a prompt: a closing "</tag" inside it is escaped so
// it cannot end its block early.
std::string FenceText(std::string_view text, std::string_view tag);
// The HTML escaping of the question editor's own texts.
std::string EscapeHtml(std::string_view text);
std::string Trim(std::string_view text);

// Questions and answers trimmed; blank questions and blank answers dropped; order kept.
std::vector<dto::GenerateAiQuestion> SanitizeConvertedQuestions(std::vector<dto::GenerateAiQuestion> qs);
// The same, then a missing label takes `questionType` (trimmed), and at most `total` (when > 0)
// questions are kept.
std::vector<dto::GenerateAiQuestion> SanitizeGeneratedMaterialQuestions(const std::string& questionType,
                                                                        std::int64_t total,
                                                                        std::vector<dto::GenerateAiQuestion> qs);

struct Rows {
  std::vector<domain::Soal> soals;
  std::vector<domain::JawabanSoal> keys;
};
// The rows of topic questions: type 2 for question_type "Esay" exactly, else 1; every answer an
// option row lettered by its position. Throws domain::Failure past 26 options.
Rows TopicRows(const std::vector<dto::GenerateAiQuestion>& qs, const dto::GenerateSoalReq& req);
// The rows of converted questions, each typed by DetectConvertedQuestionType, the answer key in
// the stored shape of its type, every row stamped `at`. Throws domain::Failure past 26 options.
Rows ConvertedRows(const std::string& bankId, const std::vector<dto::GenerateAiQuestion>& qs, Time at);

}  // namespace cbt::collection::ai
