#pragma once
// Key getter of JawabanSoal records for Collection: the answer-key row's question id.
#include <string>

#include "collection/keys.hpp"

namespace cbt::collection::jawaban_soal {

// Works with any record that has the member SoalId (a text or a nullable text).
struct GetSoalIdFn {
  template <class Record>
    requires requires(const Record& r) { detail::text_of(r.SoalId); }
  std::string operator()(const Record& r) const {
    return detail::text_of(r.SoalId);
  }
};
inline constexpr GetSoalIdFn GetSoalId{};

}  // namespace cbt::collection::jawaban_soal
