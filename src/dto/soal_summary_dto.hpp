#pragma once
// How the options of one single-choice question were chosen, stored as JSON in
// soal_summaries.distractor. Keys in declared order, the maps by ascending option id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/fields.hpp"

namespace cbt::dto {

struct DistractorAnalysis {
  std::map<std::string, std::int64_t> PilihanCount;  // option id -> answers choosing it (chosen ones only)
  std::map<std::string, double> Persentase;          // option id -> count / answers x 100
  std::string DominantDistractor;                    // most chosen option other than the key; "" when none
  bool IsConfusing = false;                          // the dominant distractor beats the key
  double MaxPersenD = 0;                             // share of the dominant distractor
  double PersenBenar = 0;                            // share of the key
  std::optional<std::vector<std::string>> NonFunctionalOpts;  // chosen non-key options below 5 %; null when none
  std::int64_t JumlahNFD = 0;
  bool IsLowPlausibility = false;
  bool IsRandomPattern = false;
  double MaxDevFromUniform = 0;
  double ExpectedUniform = 0;
};
CBT_RECORD(DistractorAnalysis,
  CBT_FIELD(PilihanCount, "pilihan_count", ""),
  CBT_FIELD(Persentase, "persentase", ""),
  CBT_FIELD(DominantDistractor, "dominant_distractor", ""),
  CBT_FIELD(IsConfusing, "is_confusing", ""),
  CBT_FIELD(MaxPersenD, "persen_d", ""),
  CBT_FIELD(PersenBenar, "persen_benar", ""),
  CBT_FIELD(NonFunctionalOpts, "non_functional_opts", ""),
  CBT_FIELD(JumlahNFD, "jumlah_nfd", ""),
  CBT_FIELD(IsLowPlausibility, "is_low_plausibility", ""),
  CBT_FIELD(IsRandomPattern, "is_random_pattern", ""),
  CBT_FIELD(MaxDevFromUniform, "max_dev_from_uniform", ""),
  CBT_FIELD(ExpectedUniform, "expected_uniform", ""))

}  // namespace cbt::dto
