#pragma once
// Closing an exam (domain::EvaluateHelper) over the repositories of attempts, schedules, papers,
// banks, competences, questions and results, and the general cache.
#include <memory>
#include <string>

#include "container/container.hpp"
#include "domain/evaluate.hpp"

namespace cbt::helper {

std::shared_ptr<domain::EvaluateHelper> NewEvaluateHelper(const container::Repository& repo);

// Working time as the result row keeps it: rounded to the nearest second (halves away from zero),
// hours, minutes and seconds with their unit letters, leading zero units left out: 1h2m3s,
// 1h0m0s, 45m0s, 7s, 0s; a negative time has a leading minus.
std::string DurationText(std::int64_t us);

}  // namespace cbt::helper
