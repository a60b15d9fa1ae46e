// Types 11 to 14: tables, groups and blanks, each in one key row. Their question text is stored
// as the form sends it.
#include <cmath>
#include <cstdio>
#include <map>

#include "collection/alpha/alpha_internal.hpp"
#include "domain/errors.hpp"
#include "dto/soal_stored.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace cbt::collection::alpha::detail {

namespace {

std::string cellKey(std::size_t row, std::size_t col) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%zu_%zu", row, col);
  return buf;
}

}  // namespace

AlphaResult buildQuestionType11Junto12(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal == domain::tipe_soal::MatrixCheckbox ? c.data.TipeSoal12 : c.data.TipeSoal11;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, part.Question);

  // the header is row 0; rows may differ in length and only the cells that exist are stored
  std::vector<const std::vector<dto::IdTextData>*> table;
  static const std::vector<dto::IdTextData> kNone;
  table.push_back(part.Header ? &*part.Header : &kNone);
  if (part.Matrix)
    for (const auto& row : *part.Matrix) table.push_back(&row);

  dto::FillableData data;
  for (std::size_t row = 0; row < table.size(); ++row) {
    const auto& cells = *table[row];
    for (std::size_t col = 0; col < cells.size(); ++col)
      data.Data[cellKey(row, col)] = {cells[col].Id, cells[col].Text, row > 0 && col > 0};
  }
  data.YSize = static_cast<int>(table.size());
  data.XSize = static_cast<int>(table[0]->size());
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(data)));
  return r;
}

AlphaResult buildQuestionType13(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal13;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, part.Question);
  dto::FillDestaHeadGroup groups;
  if (part.Header)
    for (std::size_t i = 0; i < part.Header->size(); ++i) groups.Header[std::to_string(i)] = (*part.Header)[i].Text;
  if (part.Matrix) {
    for (std::size_t g = 0; g < part.Matrix->size(); ++g) {
      auto& group = groups.Groups[std::to_string(g)];
      // items keep no order; of two items with one id the later text stays
      for (const auto& item : (*part.Matrix)[g]) group[orULID(item.Id)] = item.Text;
    }
  }
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(groups)));
  return r;
}

AlphaResult buildQuestionType14(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal14;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, part.Question);
  // place ids are made new on every write: the form's are not used
  std::map<std::string, dto::TipeSoal14Place> places;
  if (part.Places)
    for (std::size_t i = 0; i < part.Places->size(); ++i)
      places[std::to_string(i)] = {util::NewUUID(), (*part.Places)[i].Text, (*part.Places)[i].Fillable};
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(places)));
  return r;
}

AlphaResult buildQuestionType16(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal16;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval},
                      json::to_json(dto::TipeSoal16Question{part.Question, c.withPlaceholder(part.Image)}));
  if (part.Pointers) {
    for (const auto& p : *part.Pointers) {
      // a number too large for a double binds as infinity, which JSON cannot hold
      if (!std::isfinite(p.X) || !std::isfinite(p.Y)) throw domain::ErrValidation;
      dto::TipeSoal16Pointer stored{p.X, p.Y, orUUID(p.PairId), orUUID(p.Id), p.Content};
      std::string id = stored.Id;  // the row id is the point's id
      r.jawabans.push_back(c.keyRow(r.soal, std::move(id), json::to_json(stored)));
    }
  }
  return r;
}

}  // namespace cbt::collection::alpha::detail
