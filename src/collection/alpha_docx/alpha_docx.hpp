#pragma once
// The converter of a document import: turns the parsed questions (dto::Soul) of one document into
// question rows and answer-key rows in the shapes the question editor writes, so the editor, the
// question sheet and the scoring read imported questions like typed ones. It writes nothing; the
// import stores its output in one transaction.
//
// Type codes, compared exactly: PG 1, ESY 2, PGX 4, JD 5, SKT 6, URT 7, BNR 8, STJ 9, JDX 10,
// PGC 15. Any other code (MFT, MCK, GRP, BNG, "", "pg", "PG ") is skipped. Creation times rise
// strictly (by at least 10 µs) over all questions and rows in document order, from a logical
// clock instead of pauses, so rows read back in created_at order keep the document's order.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection/alpha/row_clock.hpp"
#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/soal.hpp"
#include "dto/soul.hpp"

namespace cbt::collection::alpha_docx {

struct AlphaDocxResult {
  std::vector<domain::Soal> soals;           // in document order, skipped records left out
  std::vector<domain::JawabanSoal> jawabans;  // grouped by question, in question order
};

class AlphaDocxCollection {
 public:
  virtual ~AlphaDocxCollection() = default;
  // Throws domain::ErrImportTooManyOptions for a choice question (PG, PGX, PGC) with more than 26
  // options: the option letters end at "Z". Nothing else is refused.
  virtual AlphaDocxResult Get() = 0;
};

// `items`: the bank's competence items by code (empty when the bank has none).
std::unique_ptr<AlphaDocxCollection> New(std::vector<dto::Soul> souls, domain::Banksoal bank,
                                         std::unordered_map<std::string, domain::CompetenceItem> items,
                                         alpha::RowClock& clock = alpha::ProcessRowClock());

}  // namespace cbt::collection::alpha_docx
