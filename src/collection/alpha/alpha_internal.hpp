#pragma once
// Shared steps of the builders of the write codec; one builder per question type.
#include <memory>
#include <string>
#include <string_view>

#include "collection/alpha/alpha.hpp"

namespace cbt::collection::alpha::detail {

// Starting flags of the question record.
struct Flags {
  bool caseSensitive;
  bool absoluteEval;
};
inline constexpr Flags kSingleChoice{true, true};  // types 1 and 3
inline constexpr Flags kGeneral{true, false};      // types 2, 4, 5, 7 to 14, 16

class alphaCollection final : public AlphaCollection {
 public:
  alphaCollection(dto::CreateSoalReq data, std::shared_ptr<domain::StorageHelper> storageHelper, std::string baseUrl,
                  RowClock& clock)
      : data(std::move(data)), storageHelper(std::move(storageHelper)), baseUrl(std::move(baseUrl)), clock(clock) {}

  AlphaResult Get() override;

  // Every occurrence of the asset base URL replaced by "{{.BaseURL}}".
  std::string withPlaceholder(std::string_view text) const;
  // With placeholder, then through FormatHot.
  std::string prepared(std::string_view text) const;
  // The storage path of a public URL of a stored file.
  std::string reverseAssetPath(std::string_view url) const;

  // The question record with the shared columns filled: id, bank, competence item, type, text,
  // layout, the starting flags and both times.
  domain::Soal question(Flags flags, std::string pertanyaan) const;
  // An option row (types 1, 3, 4) and a key row (the other types) of the question.
  domain::JawabanSoal optionRow(const domain::Soal& soal, std::string id, std::string text, bool correct,
                                std::string letter) const;
  domain::JawabanSoal keyRow(const domain::Soal& soal, std::string id, std::string text) const;

  dto::CreateSoalReq data;
  std::shared_ptr<domain::StorageHelper> storageHelper;
  std::string baseUrl;
  RowClock& clock;
};

// The form's id when it carries one, else a new one.
std::string orUUID(const std::string& id);
std::string orULID(const std::string& id);

AlphaResult buildQuestionType1(const alphaCollection& c);
AlphaResult buildQuestionType2(const alphaCollection& c);
AlphaResult buildQuestionType3(const alphaCollection& c);
AlphaResult buildQuestionType4(const alphaCollection& c);
AlphaResult buildQuestionType5(const alphaCollection& c);
AlphaResult buildQuestionType6(const alphaCollection& c);
AlphaResult buildQuestionType7(const alphaCollection& c);
AlphaResult buildQuestionType8(const alphaCollection& c);
AlphaResult buildQuestionType9(const alphaCollection& c);
AlphaResult buildQuestionType10(const alphaCollection& c);
AlphaResult buildQuestionType11Junto12(const alphaCollection& c);
AlphaResult buildQuestionType13(const alphaCollection& c);
AlphaResult buildQuestionType14(const alphaCollection& c);
AlphaResult buildQuestionType16(const alphaCollection& c);

}  // namespace cbt::collection::alpha::detail
