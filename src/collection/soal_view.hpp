#pragma once
// One stored question as the question lists and the bank preview answer it.
#include <string_view>
#include <vector>

#include "domain/soal.hpp"
#include "dto/question_dto.hpp"

namespace cbt::collection::soal_view {

// The question's own fields, its text with SERVER_ASSET_URL in place of "{{.BaseURL}}", its
// supports object (empty when NULL or undecodable), its answer-key rows in the given order (null
// when `rows` is null or empty) and its competence item's id ("" for none). The time text, the
// sequence, the paper flag and the competence item record are left to the caller.
dto::SoalData Make(const domain::Soal& s, const std::vector<domain::JawabanSoal>* rows, std::string_view assetUrl);

}  // namespace cbt::collection::soal_view
