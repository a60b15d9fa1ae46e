#pragma once
// Competence items as the API receives them: the body of create and change, and the body of the
// order switch.
#include <cstdint>
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// The body of item create and update. Id is never read from the body: on update it is the path's
// id. "wrong_point" has no rule because a wrong answer commonly scores 0.
struct CompetenceItemReq {
  std::string Id;
  std::string CompetenceId;
  std::int64_t TipeSoal = 0;
  std::int64_t TotalSoal = 0;
  std::string Code;
  std::int64_t Point = 0;
  std::int64_t Part = 0;
  std::int64_t WrongPoint = 0;
  std::string Name;
  std::string Description;
};
CBT_RECORD(CompetenceItemReq,
  CBT_FIELD(CompetenceId, "competence_id", "required,uuid"),
  CBT_FIELD(TipeSoal, "tipe_soal", "required"),
  CBT_FIELD(TotalSoal, "total_soal", "required"),
  CBT_FIELD(Code, "code", "required"),
  CBT_FIELD(Point, "point", "required"),
  CBT_FIELD(Part, "part", "required"),
  CBT_FIELD(WrongPoint, "wrong_point", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Description, "description", ""))

// The body of the order switch: the ids of the two items whose places are exchanged.
struct CompetenceItemSwitchReq {
  std::string Src;
  std::string Dst;
};
CBT_RECORD(CompetenceItemSwitchReq,
  CBT_FIELD(Src, "src", ""),
  CBT_FIELD(Dst, "dst", ""))

}  // namespace cbt::dto
