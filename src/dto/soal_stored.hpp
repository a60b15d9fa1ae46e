#pragma once
// Records that occur only inside the stored JSON texts of questions and their answer-key rows.
// Objects built as maps are std::map, so their keys are written in ascending byte order
// ("0", "1", "10", "2"): readers look entries up by key, never by position.
#include <map>
#include <string>
#include <vector>

#include "dto/soal_request.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// Type 8: one statement with its expected choice.
struct IdTextRightData {
  std::string Id;
  std::string Text;
  std::string Right;  // "Y" or "N" as the editor sends it
  friend bool operator==(const IdTextRightData&, const IdTextRightData&) = default;
};
CBT_RECORD(IdTextRightData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Right, "right", ""))

// Types 11 and 12: one cell of the table.
struct FillableDstData {
  std::string Id;
  std::string Text;  // fillable cell: the expected answer (type 11) or "Y"/"N" (type 12)
  bool Fillable = false;
  friend bool operator==(const FillableDstData&, const FillableDstData&) = default;
};
CBT_RECORD(FillableDstData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Fillable, "fillable", ""))

// Types 11 and 12: the whole table. Data is keyed "<row>_<column>"; row 0 is the header,
// column 0 the row labels; YSize counts the header row, XSize the header cells.
struct FillableData {
  int XSize = 0;
  int YSize = 0;
  std::map<std::string, FillableDstData> Data;
  friend bool operator==(const FillableData&, const FillableData&) = default;
};
CBT_RECORD(FillableData,
  CBT_FIELD(XSize, "x_size", ""),
  CBT_FIELD(YSize, "y_size", ""),
  CBT_FIELD(Data, "data", ""))

// Type 13: header position -> header text; group position -> (item id -> item text).
struct FillDestaHeadGroup {
  std::map<std::string, std::string> Header;
  std::map<std::string, std::map<std::string, std::string>> Groups;
  friend bool operator==(const FillDestaHeadGroup&, const FillDestaHeadGroup&) = default;
};
CBT_RECORD(FillDestaHeadGroup,
  CBT_FIELD(Header, "header", ""),
  CBT_FIELD(Groups, "groups", ""))

// Type 16: the question text of "soals".
struct TipeSoal16Question {
  std::string Text;
  std::string Image;  // image URL with the placeholder
  friend bool operator==(const TipeSoal16Question&, const TipeSoal16Question&) = default;
};
CBT_RECORD(TipeSoal16Question,
  CBT_FIELD(Text, "text", ""),
  CBT_FIELD(Image, "image", ""))

// Key texts by type:
//   type 5 and 10 pair:  [[left id, left], [right id, right]]        (PairText)
//   type 10 extra item:  [[item id, text]]                            (PairText with one entry)
//   type 6:              ["answer", ...] or null
//   type 7:              {"0": IdTextData, "1": ...}                  (map<string, IdTextData>)
//   type 8:              [IdTextRightData, ...] or null
//   type 9:              [IdTextData, ...] or null
//   type 11 and 12:      FillableData
//   type 13:             FillDestaHeadGroup
//   type 14:             {"0": TipeSoal14Place, ...}                  (map<string, TipeSoal14Place>)
//   type 16:             TipeSoal16Pointer (one row per point)
using PairText = std::vector<std::vector<std::string>>;

}  // namespace cbt::dto
