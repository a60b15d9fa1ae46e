#pragma once
// Competences as the API answers and receives them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

// One competence item as answered; a NULL description is the empty text.
struct CompetenceItemData {
  std::string Id;
  std::string Code;
  std::int64_t Point = 0;
  std::int64_t WrongPoint = 0;
  std::string Name;
  std::string Description;
  std::string CompetenceId;
  std::int64_t TipeSoal = 0;
  std::int64_t TotalSoal = 0;
  std::int64_t Part = 0;
  std::int64_t Index = 0;
};
CBT_RECORD(CompetenceItemData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Point, "point", ""),
  CBT_FIELD(WrongPoint, "wrong_point", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Description, "description", ""),
  CBT_FIELD(CompetenceId, "competence_id", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""),
  CBT_FIELD(TotalSoal, "total_soal", ""),
  CBT_FIELD(Part, "part", ""),
  CBT_FIELD(Index, "index", ""))

// One competence as answered. The short list leaves "item" absent (null); the full list and the
// detail always give a list, [] when the competence has no items.
struct CompetenceData {
  std::string Id;
  std::string Code;
  std::string Name;
  std::int64_t TotalPart = 0;
  std::optional<std::vector<CompetenceItemData>> Item;
};
CBT_RECORD(CompetenceData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(TotalPart, "total_part", ""),
  CBT_FIELD(Item, "item", ""))

// The body of competence create and update. Id is never read from the body: on update it is the
// path's id.
struct CompetenceReq {
  std::string Id;
  std::string Code;
  std::string Name;
  std::int64_t TotalPart = 0;
};
CBT_RECORD(CompetenceReq,
  CBT_FIELD(Code, "code", "required"),
  CBT_FIELD(Name, "name", "required"),
  CBT_FIELD(TotalPart, "total_part", "required"))

// The owner filter of the competence list; empty means every competence.
struct QueryCompetence {
  std::string CreatedBy;
};

}  // namespace cbt::dto
