#pragma once
// The calculators of item analysis, free of the database: the discrimination index D of every
// question and the option analysis of single-choice questions.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/soal_summary.hpp"
#include "dto/soal_summary_dto.hpp"

namespace cbt::collection::soal_summary {

// Below this many results there are no groups to compare: every D is 0.
inline constexpr std::size_t kMinResults = 30;
inline constexpr std::size_t kMinPerGroup = 10;
inline constexpr double kGroupShare = 0.27;

// D per question id: U / g - L / g, where the upper and lower groups are the participants of the
// g best and g weakest results (g = 27 % of the results, at least minPerGroup) and U, L count the
// members of each group with a correct answer to the question. A participant with several
// results is one member of a group. Results of equal score are ranked by participant id, so the
// figures repeat. Fewer than 30 results: an empty map (every question D = 0).
std::unordered_map<std::string, double> analyzeDiscriminationRandomized(
    const std::vector<domain::ResultScore>& results, const std::vector<domain::CorrectAnswer>& correct,
    std::size_t minPerGroup, const std::vector<std::string>& soalIds);

struct DistractorOptions {
  std::size_t minMengerjakan = 20;       // fewer answers than this: no analysis
  int numOptions = 4;                    // the uniform share is 100 / numOptions
  double thresholdNonFunctional = 5;     // a distractor chosen by fewer (per cent) does not work
  double thresholdUniformDev = 12.5;     // every share this close to uniform looks like guessing
};

// The analysis of every question with at least minMengerjakan chosen options (answers: counts per
// question and option; an empty option id counts for nothing). keys: question id ->
// the id of its correct option ("" when it has none, so every chosen option is a distractor).
// Options of equal share are taken in ascending id order.
std::map<std::string, dto::DistractorAnalysis> analyzeDominantDistractor(
    const std::vector<domain::ChosenOption>& answers, const std::unordered_map<std::string, std::string>& keys,
    const DistractorOptions& opt = {});

}  // namespace cbt::collection::soal_summary
