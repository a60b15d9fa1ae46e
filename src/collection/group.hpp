#pragma once
// Key getter of Group records for Collection: the parent group's id, "" for a group without parent.
#include <string>

#include "collection/keys.hpp"

namespace cbt::collection::group {

// Works with any record that has the member ParentId (a text or a nullable text).
struct GetParentIdFn {
  template <class Record>
    requires requires(const Record& r) { detail::text_of(r.ParentId); }
  std::string operator()(const Record& r) const {
    return detail::text_of(r.ParentId);
  }
};
inline constexpr GetParentIdFn GetParentId{};

}  // namespace cbt::collection::group
