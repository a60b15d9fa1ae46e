/*
 * Supports grading by hand: it reduces a marked-up text to plain words, rates how alike two texts
 * are, and works out the most points a question can earn. The functions share no state and may be
 * called in any order. HandWeight first asks UsesCompetence which of the two scoring ways applies.
 */
#include "collection/correction/correction.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "collection/beta/beta.hpp"
#include "util/strings.hpp"

namespace cbt::collection::correction {

std::string StripMarkup(std::string_view html) {
  // "<" and ">" are single bytes in UTF-8 and never part of another character's bytes, so walking
  // bytes drops exactly the characters a walk by characters would.
  std::string out;
  out.reserve(html.size());
  bool inside = false;
  for (char c : html) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      inside = false;
    } else if (!inside) {
      out.push_back(c);
    }
  }
  return std::string(util::TrimSpace(out));
}

double Similarity(std::string_view a, std::string_view b) {
  const std::u32string ca = beta::DecodeUtf8(a), cb = beta::DecodeUtf8(b);
  auto pair_key = [](const std::u32string& s, std::size_t i) {
    return (static_cast<std::uint64_t>(s[i]) << 32) | static_cast<std::uint64_t>(s[i + 1]);
  };
  // The sizes are unsigned, so subtracting 1 from an empty text's size would wrap to a huge pair
  // count.
  const std::size_t na = ca.size() < 2 ? 0 : ca.size() - 1;
  const std::size_t nb = cb.size() < 2 ? 0 : cb.size() - 1;
  if (na + nb == 0) return 0;
  std::unordered_map<std::uint64_t, std::int64_t> counts;
  for (std::size_t i = 0; i < na; ++i) ++counts[pair_key(ca, i)];
  std::int64_t shared = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    auto it = counts.find(pair_key(cb, i));
    // A match uses up one counted pair, so repeats are shared only as often as both texts hold
    // them. "aaa" against "aa" counts the pair twice, shares one and gives 1 / (2 + 1 - 1) = 0.5.
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++shared;
    }
  }
  const double total = static_cast<double>(na + nb) - static_cast<double>(shared);
  return static_cast<double>(shared) / total;
}

bool UsesCompetence(const domain::Banksoal& bank, const domain::Soal& soal) {
  return bank.CompetenceId.valid && !bank.CompetenceId.value.empty() && soal.CompetenceItemId.valid &&
         !soal.CompetenceItemId.value.empty();
}

double HandWeight(const domain::Banksoal& bank, const domain::Soal& soal, const domain::CompetenceItem* item) {
  // A null item weighs 0; there is no fall back to percentage scoring.
  if (UsesCompetence(bank, soal)) return item ? static_cast<double>(item->Point) : 0;
  if (soal.TipeSoal != domain::tipe_soal::Esay && soal.TipeSoal != domain::tipe_soal::SetujuTidak) return 0;
  const auto persen = beta::DecodePersen(bank);
  const std::int64_t count = domain::Quota(bank, static_cast<int>(soal.TipeSoal));
  if (count == 0) return 0;
  return static_cast<double>(persen[static_cast<std::size_t>(soal.TipeSoal)]) / static_cast<double>(count);
}

}  // namespace cbt::collection::correction
