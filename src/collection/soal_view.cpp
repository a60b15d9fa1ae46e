/*
 * Builds the outgoing form of a stored question and its answer-key rows, unwrapping nullable
 * columns and passing stored HTML through the asset address.
 */
#include "collection/soal_view.hpp"

#include <map>
#include <string>

#include "util/template.hpp"

namespace cbt::collection::soal_view {

dto::SoalData Make(const domain::Soal& s, const std::vector<domain::JawabanSoal>* rows, std::string_view assetUrl) {
  dto::SoalData d;
  d.Id = s.Id;
  d.BanksoalId = s.BanksoalId;
  d.TipeSoal = s.TipeSoal;
  d.CaseSensitive = s.CaseSensitive;
  d.Pertanyaan = util::ReadStoredHTML(s.Pertanyaan, assetUrl);
  d.Layout = s.Layout;
  d.AbsoluteEval = s.AbsoluteEval;
  if (s.Supports.valid) {
    std::map<std::string, std::string> supports;
    // Bound into a local map first, so a text that fails to decode leaves d.Supports as it was
    // constructed.
    if (json::bind(s.Supports.value, supports)) d.Supports = std::move(supports);
  }
  if (rows && !rows->empty()) {
    // Jawabans holds no list until this call, so it must come before reserve and push_back.
    d.Jawabans.emplace();
    d.Jawabans->reserve(rows->size());
    for (const auto& r : *rows) {
      dto::JawabanSoalData j;
      j.Id = r.Id;
      j.SoalId = r.SoalId;
      j.TextJawaban = r.TextJawaban.valid ? util::ReadStoredHTML(r.TextJawaban.value, assetUrl) : std::string();
      j.Correct = r.Correct;
      j.LabelMark = r.LabelMark.valid ? r.LabelMark.value : std::string();
      d.Jawabans->push_back(std::move(j));
    }
  }
  d.CompetenceItemId = s.CompetenceItemId.valid ? s.CompetenceItemId.value : std::string();
  return d;
}

}  // namespace cbt::collection::soal_view
