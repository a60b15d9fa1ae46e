#pragma once
// The administrators' attempts of one schedule: the list, the forced finish and the reset.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/response.hpp"
#include "dto/siswa_ujian_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// One listed attempt; times are "2024-03-07 09:05:03", "" where the column is NULL. Of the
// participant only id, name and exam number are filled ("ava" "", "status" 0).
struct SiswaUjianData {
  std::string Id;
  std::string MulaiUjian;
  std::string MulaiUjianShadow;
  std::string SelesaiUjian;
  std::int64_t SisaWaktu = 0;
  std::int64_t StatusUjian = 0;
  PesertaData Peserta;
};
CBT_RECORD(SiswaUjianData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(MulaiUjian, "mulai_ujian", ""),
  CBT_FIELD(MulaiUjianShadow, "mulai_ujian_shadow", ""),
  CBT_FIELD(SelesaiUjian, "selesai_ujian", ""),
  CBT_FIELD(SisaWaktu, "sisa_waktu", ""),
  CBT_FIELD(StatusUjian, "status_ujian", ""),
  CBT_FIELD(Peserta, "peserta", ""))

// Body of the finish and reset routes.
struct SiswaUjianIds {
  std::vector<std::string> Id;
};
CBT_RECORD(SiswaUjianIds, CBT_FIELD(Id, "id", ""))

}  // namespace cbt::dto

namespace cbt::domain {

// Failures are thrown: ErrUjianNotFound for an unknown attempt of a finish, database failures.
class SiswaUjianService {
 public:
  virtual ~SiswaUjianService() = default;
  // Closes every started attempt of the list, in order, logging its participant out first;
  // attempts enrolled or finished are left alone. An unknown id stops the work there. Attempts
  // whose close failed are named in the failure thrown after the others were handled.
  virtual void Finish(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // A page of the schedule's attempts with their participants, newest first; a group filter also
  // takes the group's direct sub-groups.
  virtual dto::Pagination<dto::SiswaUjianData> Index(const Context& ctx, dto::QuerySiswaUjian q) = 0;
  // Logs the attempts' participants out, then deletes each attempt with its result and its paper,
  // one transaction per attempt; unknown ids are ignored.
  virtual void Reset(const Context& ctx, const std::vector<std::string>& ids) = 0;
};

}  // namespace cbt::domain
