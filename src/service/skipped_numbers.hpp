#pragma once
// The exam numbers an import or an add passes over, gathered for its answer: each number once
// per reason, in the order they were met.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dto/skipped_dto.hpp"

namespace cbt::service {

inline constexpr const char* kSkipNotFound = "not found";         // no participant has the number
inline constexpr const char* kSkipAssigned = "already assigned";  // the participant holds the row already
inline constexpr const char* kSkipRepeated = "repeated";          // the number stands more than once
inline constexpr const char* kSkipBadSesi = "invalid session";    // a session outside 1-4

using Skipped = std::vector<dto::SkippedNumber>;

class SkippedNumbers {
 public:
  void add(const std::string& noUjian, const char* reason);
  Skipped take() { return std::move(list_); }

 private:
  Skipped list_;
  std::set<std::pair<std::string, std::string>> seen_;
};

// Each number once, in order of first appearance; the later appearances are noted as repeated.
std::vector<std::string> DistinctNumbers(const std::vector<std::string>& numbers, SkippedNumbers& skipped);

}  // namespace cbt::service
