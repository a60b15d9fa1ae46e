#pragma once
// The scorer: how many points one paper row earns and whether it counts as correct. A pure
// function of the question, its answer-key rows, the bank, the question's competence item and the
// row; it reads no storage and never fails (stored texts that do not decode count as empty).
//
//   auto [point, correct] = collection::beta::New(soal, bank, item, keys, row).GetCorrectionPoint();
//
// Competence scoring (the bank names a competence and the item is known): a right answer earns the
// item's Point, a wrong one that was given costs its WrongPoint. Percentage scoring otherwise: a
// right answer earns the bank's weight of the type over the bank's count of that type.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/soal.hpp"

namespace cbt::collection::beta {

struct Score {
  double Point = 0;
  bool Correct = false;
};

// The scoring input of one row. It refers to the caller's records, which must outlive it.
class BetaCollection {
 public:
  BetaCollection(const domain::Soal& s, const domain::Banksoal& bks, const domain::CompetenceItem& ci,
                 const std::vector<domain::JawabanSoal>& js, const domain::JawabanPeserta& jp)
      : s_(s), bks_(bks), ci_(ci), js_(js), jp_(jp) {}

  // Types 2 and 9 (scored by hand) and numbers outside 1..16 give {0, false}. The point is always
  // a finite number.
  Score GetCorrectionPoint() const;
  // The penalty of competence scoring: the item's WrongPoint when the row was answered, else 0.
  double GetCorrectionWrong() const;

 private:
  const domain::Soal& s_;
  const domain::Banksoal& bks_;
  const domain::CompetenceItem& ci_;
  const std::vector<domain::JawabanSoal>& js_;
  const domain::JawabanPeserta& jp_;
};

inline BetaCollection New(const domain::Soal& s, const domain::Banksoal& bks, const domain::CompetenceItem& ci,
                          const std::vector<domain::JawabanSoal>& js, const domain::JawabanPeserta& jp) {
  return BetaCollection(s, bks, ci, js, jp);
}

// The bank's per-type weights ("persen") by type number 1..16 (index 0 unused); a text that does
// not decode gives every weight 0.
std::array<std::int64_t, 17> DecodePersen(const domain::Banksoal& bank);

// Code points of UTF-8 text; every byte that does not start a valid sequence reads as U+FFFD.
std::u32string DecodeUtf8(std::string_view s);

// Short answers: equal after trimming Unicode white space from both ends, compared code point by
// code point after simple case folding unless caseSensitive.
bool ShortAnswerEquals(std::string_view answer, std::string_view accepted, bool caseSensitive);

}  // namespace cbt::collection::beta
