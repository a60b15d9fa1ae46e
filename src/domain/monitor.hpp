#pragma once
// The proctors' progress list: the latest progress text of each chosen participant, as the hub
// cached it under "progress:" + participant id.
#include <vector>

#include "dto/hub_dto.hpp"
#include "dto/peserta_dto.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// General-cache key of a participant's progress text: this prefix + the participant id.
inline constexpr const char* kProgressPrefix = "progress:";

class MonitorService {
 public:
  virtual ~MonitorService() = default;
  // The participants that pass the filter (a group widened by its direct sub-groups), by exam
  // number, each with a cached progress text; participants without one are left out. Group and
  // participant read failures are logged and thrown.
  virtual std::vector<dto::ProgressExam> StudentProgressExam(const Context& ctx, const dto::QueryPeserta& q) = 0;
};

}  // namespace cbt::domain
