#pragma once
// Session assignment as the API receives and answers it.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// The body of the add route: these exam numbers sit the schedule in this session.
struct SesiScheduleReq {
  std::int64_t Sesi = 0;
  std::string JadwalId;
  std::vector<std::string> NoUjian;
};
CBT_RECORD(SesiScheduleReq,
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(NoUjian, "no_ujian", ""))

struct QuerySesiSchedule {
  PaginationReq Pagination;  // the sort fields are not used
  std::string JadwalId;
  std::int64_t Sesi = 0;
};

// One listed row with its participant ("ava" empty, "status" 0).
struct SesiScheduleData {
  std::string Id;
  std::int64_t Sesi = 0;
  std::string JadwalId;
  PesertaData Peserta;
};
CBT_RECORD(SesiScheduleData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Sesi, "sesi", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(Peserta, "peserta", ""))

}  // namespace cbt::dto
