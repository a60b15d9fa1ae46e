/*
 * Works out two item statistics from rows already loaded: how much better the strongest
 * participants do on a question than the weakest, and how its answers spread over the options.
 * Neither function keeps state between calls. The first ranks the results, numbers the members of
 * both groups and uses those numbers as indexes into flag arrays per question; the second sums
 * counts per option and derives shares and flags from them. Callers must expect missing questions:
 * too few results empty the first map, and too few answers leave a question out of the second.
 */
#include "collection/soal_summary/analysis.hpp"

#include <algorithm>
#include <cmath>

namespace cbt::collection::soal_summary {

std::unordered_map<std::string, double> analyzeDiscriminationRandomized(
    const std::vector<domain::ResultScore>& results, const std::vector<domain::CorrectAnswer>& correct,
    std::size_t minPerGroup, const std::vector<std::string>& soalIds) {
  std::unordered_map<std::string, double> out;
  const std::size_t n = results.size();
  if (n < kMinResults) return out;

  // Pointers are sorted instead of records, so the caller's list keeps its order and nothing is
  // copied.
  std::vector<const domain::ResultScore*> ranked;
  ranked.reserve(n);
  for (const auto& r : results) ranked.push_back(&r);
  std::sort(ranked.begin(), ranked.end(), [](const domain::ResultScore* a, const domain::ResultScore* b) {
    if (a->CheckPoint != b->CheckPoint) return a->CheckPoint > b->CheckPoint;
    return a->PesertaId < b->PesertaId;
  });
  // The fraction is cut off: 110 results give 29.7, so g is 29. With 30 results 8.1 becomes 8, and
  // a minPerGroup of 10 lifts it to 10. The cap at n matters because n - g below is unsigned and
  // would wrap.
  std::size_t g = static_cast<std::size_t>(static_cast<double>(n) * kGroupShare);
  if (g < minPerGroup) g = minPerGroup;
  if (g > n) g = n;

  // Each participant's place in the upper and lower group (-1: not a member); a participant with
  // two results in one group gets one place.
  struct Member {
    int upper = -1;
    int lower = -1;
  };
  std::unordered_map<std::string_view, Member> members;
  members.reserve(2 * g);
  int uppers = 0, lowers = 0;
  for (std::size_t i = 0; i < g; ++i) {
    auto& m = members[ranked[i]->PesertaId];
    if (m.upper < 0) m.upper = uppers++;
  }
  // A participant can hold both places, when 2g exceeds n or when he has a strong and a weak
  // result. His correct answer then counts on both sides and cancels out in D.
  for (std::size_t i = n - g; i < n; ++i) {
    auto& m = members[ranked[i]->PesertaId];
    if (m.lower < 0) m.lower = lowers++;
  }

  // Per question, which group members answered it correctly (each member once).
  struct Seen {
    std::vector<char> upper, lower;
    std::int64_t u = 0, l = 0;
  };
  std::unordered_map<std::string_view, Seen> seen;
  seen.reserve(soalIds.size());
  for (const auto& id : soalIds) {
    auto& s = seen[id];
    s.upper.assign(static_cast<std::size_t>(uppers), 0);
    s.lower.assign(static_cast<std::size_t>(lowers), 0);
  }
  for (const auto& c : correct) {
    auto m = members.find(c.PesertaId);
    if (m == members.end()) continue;
    auto s = seen.find(c.SoalId);
    if (s == seen.end()) continue;
    if (m->second.upper >= 0 && !s->second.upper[static_cast<std::size_t>(m->second.upper)]) {
      s->second.upper[static_cast<std::size_t>(m->second.upper)] = 1;
      ++s->second.u;
    }
    if (m->second.lower >= 0 && !s->second.lower[static_cast<std::size_t>(m->second.lower)]) {
      s->second.lower[static_cast<std::size_t>(m->second.lower)] = 1;
      ++s->second.l;
    }
  }
  // g counts results and stays the divisor even when repeated participants leave a group with
  // fewer members. With g = 10, U = 8 and L = 3, D is 0.8 - 0.3 = 0.5.
  const double gd = static_cast<double>(g);
  for (const auto& id : soalIds) {
    const auto& s = seen[id];
    out[id] = static_cast<double>(s.u) / gd - static_cast<double>(s.l) / gd;
  }
  return out;
}

std::map<std::string, dto::DistractorAnalysis> analyzeDominantDistractor(
    const std::vector<domain::ChosenOption>& answers, const std::unordered_map<std::string, std::string>& keys,
    const DistractorOptions& opt) {
  // Chosen options per question, counted by option id (ascending).
  std::map<std::string, std::map<std::string, std::int64_t>> counts;
  std::map<std::string, std::int64_t> totals;
  for (const auto& a : answers) {
    // Blank answers stay out of the total as well, so the shares below are percentages of the
    // chosen options alone.
    if (a.Jawab.empty() || a.Total <= 0) continue;
    counts[a.SoalId][a.Jawab] += a.Total;
    totals[a.SoalId] += a.Total;
  }

  std::map<std::string, dto::DistractorAnalysis> out;
  const double uniform = opt.numOptions > 0 ? 100.0 / opt.numOptions : 0;
  for (auto& [soalId, perOption] : counts) {
    const std::int64_t b = totals[soalId];
    if (b < static_cast<std::int64_t>(opt.minMengerjakan) || b <= 0) continue;
    auto k = keys.find(soalId);
    // Options with an empty id were dropped above, so an empty key matches none of them.
    const std::string key = k == keys.end() ? std::string() : k->second;

    dto::DistractorAnalysis d;
    d.ExpectedUniform = uniform;
    double best = 0;
    std::vector<std::string> nonFunctional;
    for (const auto& [option, count] : perOption) {
      const double share = static_cast<double>(count) / static_cast<double>(b) * 100.0;
      d.PilihanCount[option] = count;
      d.Persentase[option] = share;
      if (option == key) {
        d.PersenBenar = share;
      } else {
        // The strict comparison lets the lower option id keep its place when shares are equal.
        if (share > best) {
          best = share;
          d.DominantDistractor = option;
        }
        if (share < opt.thresholdNonFunctional) nonFunctional.push_back(option);
      }
      d.MaxDevFromUniform = std::max(d.MaxDevFromUniform, std::fabs(share - uniform));
    }
    d.MaxPersenD = d.DominantDistractor.empty() ? 0 : best;
    // A distractor at 45 per cent against a key at 40 is confusing; equal shares are not.
    d.IsConfusing = !d.DominantDistractor.empty() && d.MaxPersenD > d.PersenBenar;
    d.JumlahNFD = static_cast<std::int64_t>(nonFunctional.size());
    d.IsLowPlausibility = !nonFunctional.empty();
    // Moved only after its size and emptiness have been read.
    if (!nonFunctional.empty()) d.NonFunctionalOpts = std::move(nonFunctional);
    // Both conditions must hold. With four options and a key share of 36, a largest deviation of
    // 11 passes the default 12.5, but the key lies 11 from 25, so the pattern is not called
    // random.
    d.IsRandomPattern = d.MaxDevFromUniform < opt.thresholdUniformDev && std::fabs(d.PersenBenar - uniform) < 10;
    out.emplace(soalId, std::move(d));
  }
  return out;
}

}  // namespace cbt::collection::soal_summary
