#pragma once
// The participant's list of today's exams: what the exam access rule offers him now.
#include <vector>

#include "dto/ujian_peserta_dto.hpp"
#include "util/context.hpp"

namespace cbt::domain {

class JadwalPesertaService {
 public:
  virtual ~JadwalPesertaService() = default;
  // For the participant of the request ("x-peserta"); an empty list when nothing is offered.
  // Lookup failures are thrown.
  virtual std::vector<dto::JadwalPesertaData> Index(const Context& ctx) = 0;
};

}  // namespace cbt::domain
