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
  // Why the reader left the question out ("" when it did not): it holds what the reader cannot
  // show as the document shows it. The import lists it with this reason and stores nothing of it.
  std::string LeftOut;
};
CBT_RECORD(Soul,
  CBT_FIELD(Ts, "ts", ""),
  CBT_FIELD(Kd, "kd", ""),
  CBT_FIELD(Qs, "qs", ""),
  CBT_FIELD(Kj, "kj", ""),
  CBT_FIELD(Abs, "abs", ""),
  CBT_FIELD(Ops, "ops", ""),
  CBT_FIELD(LeftOut, "left_out", ""))

}  // namespace cbt::dto
