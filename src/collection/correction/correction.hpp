#pragma once
// The pure pieces of hand correction: the reference answer without markup, how close an essay is
// to it, and the weight of one hand-corrected question.
#include <string>
#include <string_view>

#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/soal.hpp"

namespace cbt::collection::correction {

// The text outside markup ("<" opens it, ">" closes it; both and everything between are dropped),
// trimmed of white space at both ends.
std::string StripMarkup(std::string_view html);

// The Jaccard index of the two texts' multisets of overlapping two-character sequences, counted
// in Unicode characters and case-sensitive: shared / (nA + nB - shared), 0 when neither text has
// a sequence. A sequence occurring i times in one text and j times in the other is shared
// min(i, j) times.
double Similarity(std::string_view a, std::string_view b);

// The points of a fully correct hand-corrected answer. Competence scoring (the bank follows a
// competence and the question names an item): the item's point. Percentage scoring otherwise: the
// type's weight over the bank's count of that type, as a fraction like the automatic scoring's;
// a count of 0, and any type but 2 and 9, weigh 0.
double HandWeight(const domain::Banksoal& bank, const domain::Soal& soal, const domain::CompetenceItem* item);

// Whether the question is scored on competence items: the bank follows a competence and the
// question names an item.
bool UsesCompetence(const domain::Banksoal& bank, const domain::Soal& soal);

}  // namespace cbt::collection::correction
