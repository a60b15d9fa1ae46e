#pragma once
// The question editor form: the body of the question create and update routes and the answer of
// the reverse route. Only the part that matches "tipe_soal" is read; the others are ignored.
//
// Lists that the editor may leave out are std::optional: an absent list is written as null (as
// the editor knows it from a part that was never filled), a present one as [] or its elements.
#include <optional>
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

struct IdTextData {
  std::string Id;
  std::string Text;
  friend bool operator==(const IdTextData&, const IdTextData&) = default;
};
CBT_RECORD(IdTextData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Text, "text", ""))

// One option of types 1, 3 and 4.
struct TipeSoal1Option {
  std::string Id;
  bool IsCorrect = false;
  std::string Literal;  // option HTML
  friend bool operator==(const TipeSoal1Option&, const TipeSoal1Option&) = default;
};
CBT_RECORD(TipeSoal1Option,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(IsCorrect, "is_correct", ""),
  CBT_FIELD(Literal, "literal", ""))

// Types 1 and 4 (single and multiple correct options).
struct TipeSoal1 {
  std::string Question;
  std::optional<std::vector<TipeSoal1Option>> Options;
  friend bool operator==(const TipeSoal1&, const TipeSoal1&) = default;
};
CBT_RECORD(TipeSoal1,
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Options, "options", ""))
using TipeSoal4 = TipeSoal1;

// Type 2 (essay).
struct TipeSoal2 {
  std::string Question;
  std::string Reference;  // the reference answer
  bool PaperAnswer = false;
  friend bool operator==(const TipeSoal2&, const TipeSoal2&) = default;
};
CBT_RECORD(TipeSoal2,
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Reference, "reference", ""),
  CBT_FIELD(PaperAnswer, "paper_answer", ""))

// Type 3 (listening).
struct TipeSoal3 {
  std::string Question;
  std::string Direction;  // the direction that goes with the audio
  std::string Audio;      // public URL of the stored audio file
  std::optional<std::vector<TipeSoal1Option>> Options;
  friend bool operator==(const TipeSoal3&, const TipeSoal3&) = default;
};
CBT_RECORD(TipeSoal3,
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Direction, "direction", ""),
  CBT_FIELD(Audio, "audio", ""),
  CBT_FIELD(Options, "options", ""))

// One pair of types 5 and 10.
struct TipeSoalPair {
  std::string Id;  // row id (type 5)
  std::string LeftId;
  std::string Left;  // HTML
  std::string RightId;
  std::string Right;  // HTML
  friend bool operator==(const TipeSoalPair&, const TipeSoalPair&) = default;
};
CBT_RECORD(TipeSoalPair,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(LeftId, "left_id", ""),
  CBT_FIELD(Left, "left", ""),
  CBT_FIELD(RightId, "right_id", ""),
  CBT_FIELD(Right, "right", ""))

// Type 5 (matching).
struct TipeSoal5 {
  std::string Question;
  std::optional<std::vector<TipeSoalPair>> Pairs;
  friend bool operator==(const TipeSoal5&, const TipeSoal5&) = default;
};
CBT_RECORD(TipeSoal5,
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Pairs, "pairs", ""))

// Type 6 (short answer).
struct TipeSoal6 {
  std::string AnswerId;  // key row id
  std::string Question;
  bool CaseSensitive = false;
  std::optional<std::vector<std::string>> Answers;  // the accepted answers; absent is stored as null
  friend bool operator==(const TipeSoal6&, const TipeSoal6&) = default;
};
CBT_RECORD(TipeSoal6,
  CBT_FIELD(AnswerId, "answer_id", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(CaseSensitive, "case_sensitive", ""),
  CBT_FIELD(Answers, "answers", ""))

// Types 7 (ordering: items in the correct order) and 9 (agree or disagree statements).
struct TipeSoal7 {
  std::string AnswerId;
  std::string Question;
  std::optional<std::vector<IdTextData>> Items;
  friend bool operator==(const TipeSoal7&, const TipeSoal7&) = default;
};
CBT_RECORD(TipeSoal7,
  CBT_FIELD(AnswerId, "answer_id", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Items, "items", ""))
using TipeSoal9 = TipeSoal7;

// One statement of type 8.
struct TipeSoal8Option {
  std::string Id;
  std::string Right;  // the expected choice: "Y" true, "N" false
  std::string Text;   // the statement
  friend bool operator==(const TipeSoal8Option&, const TipeSoal8Option&) = default;
};
CBT_RECORD(TipeSoal8Option,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Right, "right", ""),
  CBT_FIELD(Text, "text", ""))

// Type 8 (true or false per statement).
struct TipeSoal8 {
  std::string AnswerId;
  std::string Question;
  std::optional<std::vector<TipeSoal8Option>> Items;
  friend bool operator==(const TipeSoal8&, const TipeSoal8&) = default;
};
CBT_RECORD(TipeSoal8,
  CBT_FIELD(AnswerId, "answer_id", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Items, "items", ""))

// Type 10 (matching with extra right items that match nothing).
struct TipeSoal10 {
  std::string Question;
  std::optional<std::vector<std::string>> AnswerPairsIds;  // row ids of the pairs, by position
  std::optional<std::vector<std::string>> AnswerWdIds;     // row ids of the extra items, by position
  std::optional<std::vector<TipeSoalPair>> Pairs;
  std::optional<std::vector<IdTextData>> WithoutDomain;    // the extra right items
  friend bool operator==(const TipeSoal10&, const TipeSoal10&) = default;
};
CBT_RECORD(TipeSoal10,
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(AnswerPairsIds, "answer_pair_ids", ""),
  CBT_FIELD(AnswerWdIds, "answer_wd_ids", ""),
  CBT_FIELD(Pairs, "pairs", ""),
  CBT_FIELD(WithoutDomain, "codomainsNoDomains", ""))

// Types 11, 12 and 13: a header row and the rows below it. Row cells of types 11 and 12 start
// with the row label; in type 13 each matrix row is the group of the header cell at its position.
struct TipeSoal11 {
  std::string AnswerId;
  std::string Question;
  std::optional<std::vector<IdTextData>> Header;
  std::optional<std::vector<std::vector<IdTextData>>> Matrix;
  friend bool operator==(const TipeSoal11&, const TipeSoal11&) = default;
};
CBT_RECORD(TipeSoal11,
  CBT_FIELD(AnswerId, "answer_id", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Header, "header", ""),
  CBT_FIELD(Matrix, "matrix", ""))

// One piece of the sentence of type 14; a fillable place is a blank and holds the piece that
// belongs there.
struct TipeSoal14Place {
  std::string Id;
  std::string Text;
  bool Fillable = false;
  friend bool operator==(const TipeSoal14Place&, const TipeSoal14Place&) = default;
};
CBT_RECORD(TipeSoal14Place,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Fillable, "fillable", ""))

// Type 14 (fill the blanks).
struct TipeSoal14 {
  std::string AnswerId;
  std::string Question;
  std::optional<std::vector<TipeSoal14Place>> Places;
  friend bool operator==(const TipeSoal14&, const TipeSoal14&) = default;
};
CBT_RECORD(TipeSoal14,
  CBT_FIELD(AnswerId, "answer_id", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Places, "places", ""))

// One labelled point of type 16; x and y are pixels on the image shown 780 pixels wide.
struct TipeSoal16Pointer {
  double X = 0;
  double Y = 0;
  std::string PairId;
  std::string Id;
  std::string Content;  // the label text
  friend bool operator==(const TipeSoal16Pointer&, const TipeSoal16Pointer&) = default;
};
CBT_RECORD(TipeSoal16Pointer,
  CBT_FIELD(X, "x", ""),
  CBT_FIELD(Y, "y", ""),
  CBT_FIELD(PairId, "pair_id", ""),
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Content, "content", ""))

// Type 16 (image labelling).
struct TipeSoal16 {
  std::string Image;  // public URL of the image
  std::string Question;
  std::optional<std::vector<TipeSoal16Pointer>> Pointers;
  friend bool operator==(const TipeSoal16&, const TipeSoal16&) = default;
};
CBT_RECORD(TipeSoal16,
  CBT_FIELD(Image, "image", ""),
  CBT_FIELD(Question, "question", ""),
  CBT_FIELD(Pointers, "pointers", ""))

// The editor form. Id and BanksoalID never come from the body: the service sets them from the
// route and from the query key "banksoal_id"; they are not part of the JSON.
struct CreateSoalReq {
  std::string Id;
  bool Used = false;  // set only when read back: participants have answered the question
  std::string BanksoalID;
  int TipeSoal = 0;
  std::string CompetenceItemId;  // empty for none
  bool CaseSensitive = false;    // filled when read back; type 6 takes its flag from its part
  bool AbsoluteEval = false;
  int Layout = 0;
  ::cbt::dto::TipeSoal1 TipeSoal1;
  ::cbt::dto::TipeSoal2 TipeSoal2;
  ::cbt::dto::TipeSoal3 TipeSoal3;
  ::cbt::dto::TipeSoal4 Tipesoal4;
  ::cbt::dto::TipeSoal5 Tipesoal5;
  ::cbt::dto::TipeSoal6 TipeSoal6;
  ::cbt::dto::TipeSoal7 TipeSoal7;
  ::cbt::dto::TipeSoal8 TipeSoal8;
  ::cbt::dto::TipeSoal9 TipeSoal9;
  ::cbt::dto::TipeSoal10 TipeSoal10;
  ::cbt::dto::TipeSoal11 TipeSoal11;
  ::cbt::dto::TipeSoal11 TipeSoal12;
  ::cbt::dto::TipeSoal11 TipeSoal13;
  ::cbt::dto::TipeSoal14 TipeSoal14;
  ::cbt::dto::TipeSoal16 TipeSoal16;
  friend bool operator==(const CreateSoalReq&, const CreateSoalReq&) = default;
};
CBT_RECORD(CreateSoalReq,
  CBT_FIELD(Used, "used", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""),
  CBT_FIELD(CompetenceItemId, "competence_item_id", ""),
  CBT_FIELD(CaseSensitive, "case_sensitive", ""),
  CBT_FIELD(AbsoluteEval, "absolute_eval", ""),
  CBT_FIELD(Layout, "layout", ""),
  CBT_FIELD(TipeSoal1, "tipe_soal_1", ""),
  CBT_FIELD(TipeSoal2, "tipe_soal_2", ""),
  CBT_FIELD(TipeSoal3, "tipe_soal_3", ""),
  CBT_FIELD(Tipesoal4, "tipe_soal_4", ""),
  CBT_FIELD(Tipesoal5, "tipe_soal_5", ""),
  CBT_FIELD(TipeSoal6, "tipe_soal_6", ""),
  CBT_FIELD(TipeSoal7, "tipe_soal_7", ""),
  CBT_FIELD(TipeSoal8, "tipe_soal_8", ""),
  CBT_FIELD(TipeSoal9, "tipe_soal_9", ""),
  CBT_FIELD(TipeSoal10, "tipe_soal_10", ""),
  CBT_FIELD(TipeSoal11, "tipe_soal_11", ""),
  CBT_FIELD(TipeSoal12, "tipe_soal_12", ""),
  CBT_FIELD(TipeSoal13, "tipe_soal_13", ""),
  CBT_FIELD(TipeSoal14, "tipe_soal_14", ""),
  CBT_FIELD(TipeSoal16, "tipe_soal_16", ""))

}  // namespace cbt::dto
