#pragma once
// An exam number that an import or an add by exam numbers passed over, with the reason. Those
// routes answer the list of them as their data ([] when every number was taken), so that a "00"
// never hides a participant who was left out.
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

struct SkippedNumber {
  std::string NoUjian;
  std::string Reason;
};
CBT_RECORD(SkippedNumber, CBT_FIELD(NoUjian, "no_ujian", ""), CBT_FIELD(Reason, "reason", ""))

}  // namespace cbt::dto
