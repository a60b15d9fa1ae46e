/*
 * Notes skipped numbers once per reason, and reduces a list to its distinct numbers.
 */
#include "service/skipped_numbers.hpp"

#include <unordered_set>

namespace cbt::service {

void SkippedNumbers::add(const std::string& noUjian, const char* reason) {
  if (seen_.emplace(noUjian, reason).second) list_.push_back({noUjian, reason});
}

std::vector<std::string> DistinctNumbers(const std::vector<std::string>& numbers, SkippedNumbers& skipped) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& n : numbers) {
    // For A, B, A, A the result is A, B, and A is noted as repeated once.
    if (seen.insert(n).second)
      out.push_back(n);
    else
      skipped.add(n, kSkipRepeated);
  }
  return out;
}

}  // namespace cbt::service
