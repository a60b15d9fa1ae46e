#pragma once
// An IN condition over an empty list names nothing to look for; the repositories of schedules and
// attempts refuse it (as the database refuses an empty IN list) instead of answering "no rows",
// so that a caller who forgot to test for it hears of it.
#include <string_view>
#include <vector>

#include "domain/errors.hpp"

namespace cbt::repository {

template <class V>
const std::vector<V>& non_empty(const std::vector<V>& values, std::string_view column) {
  if (values.empty()) throw domain::Failure("empty list for the condition on " + std::string(column));
  return values;
}

}  // namespace cbt::repository
