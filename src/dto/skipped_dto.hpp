#pragma once
// What an import or an add passed over, with the reason, so that a "00" never hides what was
// left out. An exam number of an import or an add by exam numbers: those routes answer the list
// of them as their data ([] when every number was taken).
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

struct SkippedNumber {
  std::string NoUjian;
  std::string Reason;
};
CBT_RECORD(SkippedNumber, CBT_FIELD(NoUjian, "no_ujian", ""), CBT_FIELD(Reason, "reason", ""))

// A question table of an imported document that stored no question: its number in the document
// (from 1), the type code it holds as read, and why. The document upload answers the list of
// them as its data when some tables were stored and some not.
struct SkippedTable {
  int Table = 0;
  std::string Type;
  std::string Reason;
};
CBT_RECORD(SkippedTable, CBT_FIELD(Table, "table", ""), CBT_FIELD(Type, "type", ""), CBT_FIELD(Reason, "reason", ""))

}  // namespace cbt::dto
