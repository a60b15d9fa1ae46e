// Types 6 to 9: one key row that holds the whole answer key.
#include <map>

#include "collection/alpha/alpha_internal.hpp"
#include "dto/soal_stored.hpp"
#include "util/json.hpp"

namespace cbt::collection::alpha::detail {

AlphaResult buildQuestionType6(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal6;
  AlphaResult r;
  // both flags come from the form: the case rule from the part, not from the top level
  r.soal = c.question({part.CaseSensitive, c.data.AbsoluteEval}, c.prepared(part.Question));
  // no list is stored as null, an empty one as []
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(part.Answers)));
  return r;
}

AlphaResult buildQuestionType7(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal7;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, c.prepared(part.Question));
  // keys are the positions of the correct order; readers go by the number, not the key's text
  std::map<std::string, dto::IdTextData> order;
  if (part.Items) {
    for (std::size_t i = 0; i < part.Items->size(); ++i) {
      const auto& item = (*part.Items)[i];
      order[std::to_string(i)] = {orULID(item.Id), c.prepared(item.Text)};
    }
  }
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(order)));
  return r;
}

AlphaResult buildQuestionType8(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal8;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, c.prepared(part.Question));
  std::optional<std::vector<dto::IdTextRightData>> statements;  // null without statements
  if (part.Items) {
    for (const auto& item : *part.Items) {
      if (!statements) statements.emplace();
      statements->push_back({orULID(item.Id), c.withPlaceholder(item.Text), item.Right});
    }
  }
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(statements)));
  return r;
}

AlphaResult buildQuestionType9(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal9;
  AlphaResult r;
  // scored by hand: never all-or-nothing, whatever the form says
  r.soal = c.question(kGeneral, c.prepared(part.Question));
  std::optional<std::vector<dto::IdTextData>> statements;  // null without statements
  if (part.Items) {
    for (const auto& item : *part.Items) {
      if (!statements) statements.emplace();
      statements->push_back({orULID(item.Id), item.Text});
    }
  }
  r.jawabans.push_back(c.keyRow(r.soal, orUUID(part.AnswerId), json::to_json(statements)));
  return r;
}

}  // namespace cbt::collection::alpha::detail
