#pragma once
// One question as a document reader found it, before conversion: the neutral record between the
// four readers (Word, HTML page, Google Docs, image zip) and the converter of collection/alpha_docx.
// It lives for one import only; it is never stored and never sent.
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

struct Soul {
  std::string Ts;   // the type code ("PG", "ESY", ...) exactly as the document spells it
  std::string Kd;   // the competence item code (trimmed by the converter)
  std::string Qs;   // the question as HTML; stored images as "{{.BaseURL}}/wormhole/<storage path>"
  std::string Kj;   // the key text, read per type
  std::string Abs;  // exactly "N" turns absolute evaluation off where the type reads it
  // The option rows in document order: every element is exactly {key (plain text), body (HTML)}.
  std::vector<std::vector<std::string>> Ops;
  // What the reader could not store as the document shows it: the import leaves the table out and
  // lists it with this reason ("" for a table read whole).
  std::string LeftOut;
  // What the reader stored otherwise than the document shows it, each with its reason: the table
  // is stored and listed.
  std::vector<std::string> Changed;
};
CBT_RECORD(Soul,
  CBT_FIELD(Ts, "ts", ""),
  CBT_FIELD(Kd, "kd", ""),
  CBT_FIELD(Qs, "qs", ""),
  CBT_FIELD(Kj, "kj", ""),
  CBT_FIELD(Abs, "abs", ""),
  CBT_FIELD(Ops, "ops", ""),
  CBT_FIELD(LeftOut, "left_out", ""),
  CBT_FIELD(Changed, "changed", ""))

}  // namespace cbt::dto
