#pragma once
// Key getter of CompetenceItem records for Collection: the item's competence id.
#include <string>

#include "collection/keys.hpp"

namespace cbt::collection::competence {

// Works with any record that has the member CompetenceId (a text or a nullable text).
struct GetCompetenceIdFn {
  template <class Record>
    requires requires(const Record& r) { detail::text_of(r.CompetenceId); }
  std::string operator()(const Record& r) const {
    return detail::text_of(r.CompetenceId);
  }
};
inline constexpr GetCompetenceIdFn GetCompetenceId{};

}  // namespace cbt::collection::competence
