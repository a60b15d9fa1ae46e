// Types 5 and 10: matching. A pair row holds [[left id, left], [right id, right]]; an extra right
// item of type 10 holds [[item id, text]], so readers tell the two apart by the number of lists.
#include "collection/alpha/alpha_internal.hpp"
#include "dto/soal_stored.hpp"
#include "util/json.hpp"

namespace cbt::collection::alpha::detail {

namespace {

// Element i of an optional list of ids, or "" when the list has none there.
std::string idAt(const std::optional<std::vector<std::string>>& ids, std::size_t i) {
  if (!ids || i >= ids->size()) return {};
  return (*ids)[i];
}

}  // namespace

AlphaResult buildQuestionType5(const alphaCollection& c) {
  const auto& part = c.data.Tipesoal5;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, c.prepared(part.Question));
  if (part.Pairs) {
    for (const auto& p : *part.Pairs) {
      dto::PairText text{{orULID(p.LeftId), c.prepared(p.Left)}, {orULID(p.RightId), c.prepared(p.Right)}};
      r.jawabans.push_back(c.keyRow(r.soal, orUUID(p.Id), json::to_json(text)));
    }
  }
  return r;
}

AlphaResult buildQuestionType10(const alphaCollection& c) {
  const auto& part = c.data.TipeSoal10;
  AlphaResult r;
  r.soal = c.question({kGeneral.caseSensitive, c.data.AbsoluteEval}, c.prepared(part.Question));
  if (part.Pairs) {
    // the row ids come from "answer_pair_ids" by position; the pair's own id is not used
    for (std::size_t i = 0; i < part.Pairs->size(); ++i) {
      const auto& p = (*part.Pairs)[i];
      dto::PairText text{{orULID(p.LeftId), c.withPlaceholder(p.Left)},
                         {orULID(p.RightId), c.withPlaceholder(p.Right)}};
      r.jawabans.push_back(c.keyRow(r.soal, orUUID(idAt(part.AnswerPairsIds, i)), json::to_json(text)));
    }
  }
  if (part.WithoutDomain) {
    for (std::size_t j = 0; j < part.WithoutDomain->size(); ++j) {
      const auto& item = (*part.WithoutDomain)[j];
      dto::PairText text{{orULID(item.Id), c.prepared(item.Text)}};
      r.jawabans.push_back(c.keyRow(r.soal, orUUID(idAt(part.AnswerWdIds, j)), json::to_json(text)));
    }
  }
  return r;
}

}  // namespace cbt::collection::alpha::detail
