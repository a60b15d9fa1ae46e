// Types 1 to 4: the option questions and the essay.
#include <map>

#include "collection/alpha/alpha_internal.hpp"
#include "domain/errors.hpp"
#include "util/json.hpp"

namespace cbt::collection::alpha::detail {

namespace {

// One option row per option in form order, lettered "A" to "Z". A 27th option has no letter and
// nothing that could store it, so such a form is refused before anything is built.
void checkOptionCount(const std::optional<std::vector<dto::TipeSoal1Option>>& options) {
  // A missing list passes, and so does one of exactly 26 options.
  if (options && options->size() > domain::kMaxOptionLetters) throw domain::ErrValidation;
}

// The question must be built before this call, because every row takes its SoalId from soal. A
// missing list gives no rows, just as an empty one does.
std::vector<domain::JawabanSoal> optionRows(const alphaCollection& c, const domain::Soal& soal,
                                            const std::optional<std::vector<dto::TipeSoal1Option>>& options) {
  std::vector<domain::JawabanSoal> rows;
  if (!options) return rows;
  rows.reserve(options->size());
  for (std::size_t i = 0; i < options->size(); ++i) {
    const auto& o = (*options)[i];
    // The letter comes from the position: index 0 gives "A", index 25 gives "Z". checkOptionCount
    // must have run first, or a higher index would step past "Z".
    rows.push_back(c.optionRow(soal, orUUID(o.Id), c.prepared(o.Literal), o.IsCorrect,
                               std::string(1, static_cast<char>('A' + i))));
  }
  return rows;
}

}  // namespace

// The count is checked before question is called, so a refused form takes no clock tick and no new
// id. AbsoluteEval is fixed by kSingleChoice; the form's own value is not read.
AlphaResult buildQuestionType1(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal1;
  checkOptionCount(part.Options);
  AlphaResult r;
  r.soal = c.question(kSingleChoice, c.prepared(part.Question));
  r.jawabans = optionRows(c, r.soal, part.Options);
  return r;
}

// Makes no answer rows: the reference answer goes into Supports, and jawabans stays empty.
AlphaResult buildQuestionType2(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal2;
  AlphaResult r;
  r.soal = c.question(kGeneral, c.prepared(part.Question));
  // Replaces the false that question sets for every type.
  r.soal.PaperAnswer = part.PaperAnswer;
  r.soal.Supports = json::to_json(std::map<std::string, std::string>{
      {std::string(domain::kSupportRefEsay), part.Reference}});
  return r;
}

AlphaResult buildQuestionType3(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal3;
  checkOptionCount(part.Options);
  AlphaResult r;
  r.soal = c.question(kSingleChoice, c.prepared(part.Question));
  r.soal.Supports = json::to_json(std::map<std::string, std::string>{
      {std::string(domain::kSupportDirectionAudio), part.Direction},
      {std::string(domain::kSupportListeningAudio), c.reverseAssetPath(part.Audio)}});
  r.jawabans = optionRows(c, r.soal, part.Options);
  return r;
}

// Unlike types 1 and 3, all-or-nothing scoring follows the form's AbsoluteEval here.
AlphaResult buildQuestionType4(const alphaCollection& c) {
  const auto& part = c.data.Tipesoal4;
  checkOptionCount(part.Options);
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, c.prepared(part.Question));
  r.jawabans = optionRows(c, r.soal, part.Options);
  return r;
}

}  // namespace cbt::collection::alpha::detail
