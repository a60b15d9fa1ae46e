#pragma once
// The administrators' page of one schedule's attempts.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/response.hpp"

namespace cbt::dto {

struct QuerySiswaUjian {
  PaginationReq Pagination;  // the sort fields are not used
  std::string JadwalId;      // always applied: an empty id matches no attempt
  std::vector<std::string> GroupId;
  std::string Peserta;       // part of an exam number, matched literally
  std::int64_t Status = -1;  // below 0: any state
};

}  // namespace cbt::dto
