/*
 * Scores one participant's answer against the answer key of its question. GetCorrectionPoint
 * builds a short-lived Scorer, whose constructor settles the mode: with a competence item a full
 * answer earns that item's point, otherwise a share of the bank's weight for the question type.
 * Run picks a method by type, which decodes key and answer and counts correct against expected
 * parts. Most of these methods end in one of two shared rules, all_or_nothing or decide, which
 * turn the count into a Score. The text helpers serve the short answers.
 */
#include "collection/beta/beta.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collection/cell_key.hpp"
#include "collection/stored_json.hpp"
#include "dto/soal_request.hpp"
#include "dto/soal_stored.hpp"
#include "util/fields.hpp"

namespace cbt::collection::beta {
namespace {

namespace ts = domain::tipe_soal;

// ---------------------------------------------------------------- decoding stored texts

// ---------------------------------------------------------------- short answers

struct Fold {
  char32_t from, to;
};
// Must stay sorted by the from value, since fold searches it with a binary search.
constexpr Fold kFolds[] = {
#include "collection/beta/case_folding.inc"
};

// lower_bound stops at the first entry not below c, which may belong to another character, hence
// the equality test. A character without an entry folds to itself.
char32_t fold(char32_t c) {
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                             [](const Fold& f, char32_t v) { return f.from < v; });
  return it != std::end(kFolds) && it->from == c ? it->to : c;
}

// The code points that Unicode counts as white space. The zero-width space U+200B is not among
// them, so it stays part of an answer.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence. A stray continuation byte, or a lead byte of
    // 0xF8 and above, gives 0 and is treated as invalid.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c >> 6) != 0x2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      // Refuses encodings that are longer than needed, surrogates and values past the Unicode
      // range. C0 80 decodes to 0, below the minimum 0x80 for two bytes, and is refused; E2 82 AC
      // gives 0x20AC and passes.
      const char32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped after an error, so a valid character right behind it survives: C3
      // 41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

namespace {

std::u32string trimmed(std::string_view s) {
  auto cps = DecodeUtf8(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return cps.substr(b, e - b);
}

// A share of a point that stays finite: no expected part gives nothing.
double share(std::int64_t correct, std::int64_t suppose, double point) {
  if (suppose <= 0) return 0;
  return static_cast<double>(correct) / static_cast<double>(suppose) * point;
}

// ---------------------------------------------------------------- scoring

class Scorer {
 public:
  // The question and the key rows are held by reference, so a Scorer must not outlive them; the
  // answer text is copied.
  Scorer(const domain::Soal& s, const domain::Banksoal& bks, const domain::CompetenceItem& ci,
         const std::vector<domain::JawabanSoal>& js, const domain::JawabanPeserta& jp, double penalty)
      : s_(s), js_(js), jawab_(TextOf(jp.Jawab)), penalty_(penalty) {
    competence_ = !TextOf(bks.CompetenceId).empty() && !ci.Id.empty();
    P_ = static_cast<double>(ci.Point);
    count_ = domain::Quota(bks, s.TipeSoal);
    const auto persen = DecodePersen(bks);
    // The range test must come before the lookup, because the array has slots 0 to 16 only.
    persen_ = s.TipeSoal >= 1 && s.TipeSoal <= 16 ? persen[static_cast<std::size_t>(s.TipeSoal)] : 0;
    // The value of one full answer in percentage mode: a type weight of 40 over 20 questions gives
    // 2 each. Without questions it is 0.
    w_ = count_ != 0 ? static_cast<double>(persen_) / static_cast<double>(count_) : 0;
  }

  Score Run() const {
    switch (s_.TipeSoal) {
      case ts::PilihanGanda:
      case ts::Listening:
      case ts::PilihanGandaCitra:
        return single();
      case ts::PilihanGandaKomplek:
        return several();
      case ts::IsianSingkat:
        return short_answer();
      case ts::Menjodohkan:
      case ts::MenjodohkanMany:
        return matching();
      case ts::Mengurutkan:
        return ordering();
      case ts::BenarSalah:
        return true_false();
      case ts::MatrixText:
      case ts::MatrixCheckbox:
        return grid();
      case ts::Groupping:
        return grouping();
      case ts::BlankSpace:
        return blanks();
      case ts::ImageLabeling:
        return labels();
      default:
        return {};
    }
  }

 private:
  std::string first_key() const { return js_.empty() ? std::string() : TextOf(js_.front().TextJawaban); }

  // The penalty exists in competence mode only; in percentage mode a miss gives the empty Score.
  // The flag decides what a match is worth when the type's weight is 0: single choice passes true
  // and gets the empty Score, a short answer passes false and gets 0 points but still counts as
  // correct.
  Score all_or_nothing(bool match, bool percentage_needs_weight) const {
    if (competence_) return match ? Score{P_, true} : Score{penalty_, false};
    if (count_ != 0 && match && (!percentage_needs_weight || persen_ != 0)) return {w_, true};
    return {};
  }

  // Full marks need every expected part. With 3 of 4 correct and a point of 8, competence mode
  // gives 6, or the penalty when AbsoluteEval is set; percentage mode with a value of 2 gives 1.5,
  // or nothing when it is set. A partial result never carries the correct mark.
  Score decide(std::int64_t correct, std::int64_t suppose) const {
    if (competence_) {
      if (correct == suppose) return {P_, true};
      if (s_.AbsoluteEval) return {penalty_, false};
      return {share(correct, suppose, P_), false};
    }
    if (suppose == 0 || count_ == 0) return {};
    if (correct == suppose) return {w_, true};
    if (!s_.AbsoluteEval) return {share(correct, suppose, w_), false};
    return {};
  }

  // Types 1, 3, 15: the chosen option is a correct one.
  Score single() const {
    bool match = false;
    for (const auto& k : js_)
      if (k.Correct && k.Id == jawab_) match = true;
    return all_or_nothing(match, true);
  }

  // Type 4: every correct option chosen and no wrong one; each option counts once.
  Score several() const {
    std::unordered_map<std::string, bool> options;
    std::int64_t maxCorr = 0;
    for (const auto& k : js_) {
      options[k.Id] = k.Correct;
      if (k.Correct) ++maxCorr;
    }
    std::int64_t correct = 0, wrong = 0;
    std::unordered_set<std::string> seen;
    for (const auto& id : DecodeStoredOrEmpty<std::vector<std::string>>(jawab_)) {
      auto it = options.find(id);
      // Unknown ids count neither as correct nor as wrong, and a repeated id is ignored, so naming
      // one correct option twice cannot raise the count.
      if (it == options.end() || !seen.insert(id).second) continue;
      (it->second ? correct : wrong) += 1;
    }
    if (competence_) {
      // Must come before the full-marks test: with no correct option in the key, an empty answer
      // would match as 0 == 0. One wrong choice also rules out partial points, so 2 of 3 correct
      // earns two thirds only when nothing wrong was chosen.
      if (maxCorr == 0) return {penalty_, false};
      if (correct == maxCorr && wrong == 0) return {P_, true};
      if (s_.AbsoluteEval) return {penalty_, false};
      if (wrong == 0) return {share(correct, maxCorr, P_), false};
      return {penalty_, false};
    }
    if (count_ == 0 || maxCorr == 0 || persen_ == 0) return {};
    if (correct == maxCorr && wrong == 0) return {w_, true};
    if (!s_.AbsoluteEval && wrong == 0 && correct > 0) return {share(correct, maxCorr, w_), false};
    return {};
  }

  // Type 6: equal to one accepted answer.
  Score short_answer() const {
    if (js_.empty()) return {};
    bool match = false;
    for (const auto& accepted : DecodeStoredOrEmpty<std::vector<std::string>>(first_key()))
      if (ShortAnswerEquals(jawab_, accepted, s_.CaseSensitive)) {
        match = true;
        break;
      }
    return all_or_nothing(match, false);
  }

  // Types 5 and 10: each left item with its right item; each left item counts once.
  Score matching() const {
    std::unordered_map<std::string, std::string> pairs;
    for (const auto& k : js_) {
      auto rows = DecodeStoredOrEmpty<dto::PairText>(TextOf(k.TextJawaban));
      // Only rows with two filled lists are pairs. This passes over the single-list rows of type
      // 10, which have no partner and must not raise the expected number.
      if (rows.size() != 2 || rows[0].empty() || rows[1].empty()) continue;
      pairs[rows[0][0]] = rows[1][0];
    }
    std::int64_t correct = 0;
    std::unordered_set<std::string> seen;
    for (const auto& p : DecodeStoredOrEmpty<dto::PairText>(jawab_)) {
      if (p.size() < 2) continue;
      auto it = pairs.find(p[0]);
      // The first answer for a left item decides, even when it is wrong: with the key a to b, the
      // answer [["a","x"],["a","b"]] scores 0.
      if (it == pairs.end() || !seen.insert(p[0]).second) continue;
      if (p[1] == it->second) ++correct;
    }
    return decide(correct, static_cast<std::int64_t>(pairs.size()));
  }

  // Type 7: the item at each position.
  Score ordering() const {
    if (js_.empty()) return {};
    const auto key = DecodeStoredOrEmpty<std::map<std::string, dto::IdTextData>>(first_key());
    const auto answer = DecodeStoredOrEmpty<std::map<std::string, std::string>>(jawab_);
    const auto suppose = static_cast<std::int64_t>(key.size());
    std::int64_t correct = 0;
    // Compares position by position, so the key A, B, C against the answer A, C, B gives 1 of 3.
    for (std::int64_t i = 0; i < suppose; ++i) {
      const auto k = std::to_string(i);
      auto a = answer.find(k);
      auto e = key.find(k);
      if ((a == answer.end() ? std::string() : a->second) == (e == key.end() ? std::string() : e->second.Id))
        ++correct;
    }
    return decide(correct, suppose);
  }

  // Type 8: the choice of each statement.
  Score true_false() const {
    if (js_.empty()) return {};
    const auto key = DecodeStoredOrEmpty<std::vector<dto::IdTextRightData>>(first_key());
    const auto answer = DecodeStoredOrEmpty<std::map<std::string, std::string>>(jawab_);
    std::int64_t correct = 0;
    for (const auto& st : key) {
      auto a = answer.find(st.Id);
      if (a != answer.end() && a->second == st.Right) ++correct;
    }
    return decide(correct, static_cast<std::int64_t>(key.size()));
  }

  // Types 11 and 12: the fillable cells inside the table's size.
  Score grid() const {
    if (js_.empty()) return {};
    const auto key = DecodeStoredOrEmpty<dto::FillableData>(first_key());
    const auto answer = DecodeStoredOrEmpty<std::map<std::string, std::string>>(jawab_);
    std::int64_t suppose = 0, correct = 0;
    // Walks the cells the key holds rather than every row and column, so a huge stored size costs
    // nothing; only keys of the canonical "row_column" form inside the size count.
    for (const auto& [cell, dst] : key.Data) {
      // Cells that are not fillable are given text, so they count neither as expected nor as
      // correct.
      if (!InGrid(cell, key.YSize, key.XSize) || !dst.Fillable) continue;
      ++suppose;
      auto a = answer.find(cell);
      if (a != answer.end() && a->second == dst.Text) ++correct;
    }
    return decide(correct, suppose);
  }

  // Type 13: each item in its group, counted at its first occurrence only.
  Score grouping() const {
    if (js_.empty()) return {};
    const auto key = DecodeStoredOrEmpty<dto::FillDestaHeadGroup>(first_key());
    const auto answer = DecodeStoredOrEmpty<std::map<std::string, std::vector<std::string>>>(jawab_);
    std::int64_t suppose = 0, correct = 0;
    std::unordered_set<std::string> seen;
    const auto groups = static_cast<std::int64_t>(key.Header.size());
    for (std::int64_t i = 0; i < groups; ++i) {
      const auto k = std::to_string(i);
      auto g = key.Groups.find(k);
      // Added before the answer is looked up, so a group left empty by the participant still
      // counts towards the expected number.
      if (g != key.Groups.end()) suppose += static_cast<std::int64_t>(g->second.size());
      auto a = answer.find(k);
      if (a == answer.end()) continue;
      for (const auto& item : a->second) {
        // The item is marked as seen before its group is checked. Groups go by rising number, so
        // an item placed in groups 0 and 1 is judged in group 0 alone, even if group 1 is the
        // right one.
        if (!seen.insert(item).second) continue;
        if (g != key.Groups.end() && g->second.count(item)) ++correct;
      }
    }
    return decide(correct, suppose);
  }

  // Type 14: the piece put into each blank.
  Score blanks() const {
    if (js_.empty()) return {};
    const auto key = DecodeStoredOrEmpty<std::map<std::string, dto::TipeSoal14Place>>(first_key());
    const auto answer = DecodeStoredOrEmpty<std::map<std::string, std::string>>(jawab_);
    std::int64_t suppose = 0, correct = 0;
    for (const auto& [place, p] : key) {
      if (!p.Fillable) continue;
      ++suppose;
      auto a = answer.find(place);
      // Compares the id of the piece, not its text, so two pieces with the same text remain
      // different answers.
      if (a != answer.end() && a->second == p.Id) ++correct;
    }
    return decide(correct, suppose);
  }

  // Type 16: the option put on each point of the image.
  Score labels() const {
    std::unordered_map<std::string, std::string> points;
    for (const auto& k : js_) {
      const auto text = TextOf(k.TextJawaban);
      auto v = json::parse(text);
      dto::TipeSoal16Pointer p;
      // A row that is not a JSON object of the pointer's shape is left out and does not count as
      // an expected point.
      if (!v || !v->is_object() || !json::read(*v, p)) continue;
      points[p.PairId] = k.Id;
    }
    const auto answer = DecodeStoredOrEmpty<std::map<std::string, std::string>>(jawab_);
    std::int64_t correct = 0;
    for (const auto& [pair, id] : points) {
      auto a = answer.find(pair);
      if (a != answer.end() && a->second == id) ++correct;
    }
    return decide(correct, static_cast<std::int64_t>(points.size()));
  }

  const domain::Soal& s_;
  const std::vector<domain::JawabanSoal>& js_;
  std::string jawab_;
  double penalty_;
  bool competence_ = false;
  double P_ = 0;
  std::int64_t count_ = 0;
  std::int64_t persen_ = 0;
  double w_ = 0;
};

}  // namespace

// The index is the type number itself; slot 0 belongs to no type and stays 0.
std::array<std::int64_t, 17> DecodePersen(const domain::Banksoal& bank) {
  std::array<std::int64_t, 17> out{};
  auto weights = domain::WeightsOf(bank);
  for (int t = 1; t <= 16; ++t) out[static_cast<std::size_t>(t)] = *domain::CounterSlot(weights, t);
  return out;
}

bool ShortAnswerEquals(std::string_view answer, std::string_view accepted, bool caseSensitive) {
  if (caseSensitive) return trimmed(answer) == trimmed(accepted);
  auto a = trimmed(answer), b = trimmed(accepted);
  // Folding maps one character to one character, so texts of different length can never match:
  // "straße" and "strasse" stay different. Outer white space is trimmed in both modes before
  // comparing.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// A question left unanswered costs nothing; the wrong point applies only once an answer was given.
double BetaCollection::GetCorrectionWrong() const {
  return jp_.Answered ? static_cast<double>(ci_.WrongPoint) : 0.0;
}

Score BetaCollection::GetCorrectionPoint() const {
  return Scorer(s_, bks_, ci_, js_, jp_, GetCorrectionWrong()).Run();
}

}  // namespace cbt::collection::beta
