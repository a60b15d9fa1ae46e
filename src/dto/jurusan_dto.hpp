#pragma once
// Request and answer records of the majors.
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// Create and update of a major. Id is never bound from a body (it is not in the field table): the
// handler puts in the path's id.
struct JurusanReq {
  std::string Id;
  std::string Kode;
  std::string Name;
};
CBT_RECORD(JurusanReq,
  CBT_FIELD(Kode, "kode", "required"),
  CBT_FIELD(Name, "name", "required"))

// A major in lists, and in a subject's "jurusans".
struct JurusanData {
  std::string Id;
  std::string Kode;
  std::string Nama;
};
CBT_RECORD(JurusanData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Kode, "kode", ""),
  CBT_FIELD(Nama, "nama", ""))

}  // namespace cbt::dto
