#pragma once
// One input through the bare copy of a picture stored as sent (reader/pictures/bare_copy.hpp): the
// worker's plan of it, and the server's check of the copy the plan builds. A plan the check
// refuses is a fault of the planner (what it keeps, the check must take): the process aborts.
#include <cstdlib>
#include <string>
#include <string_view>

#include "reader/pictures/bare_copy.hpp"

namespace cbt::fuzz {

inline std::string BareCopy(std::string_view input) {
  const reader::pictures::BarePlan plan = reader::pictures::PlanBareCopy(input);
  if (plan.format == reader::pictures::PictureFormat::None) return "no picture";
  const std::string copy = reader::pictures::BuildBareCopy(plan, input);
  try {
    reader::pictures::CheckBarePicture(copy, plan.format);
  } catch (const std::exception&) {
    std::abort();
  }
  return copy.empty() ? "empty copy" : "bare";
}

}  // namespace cbt::fuzz
