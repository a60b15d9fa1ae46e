#pragma once
// Request and answer records of the subjects.
#include <string>
#include <vector>

#include "dto/agama_dto.hpp"
#include "dto/jurusan_dto.hpp"
#include "dto/user_dto.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// Create and update of a subject. Id is never bound from a body (it is not in the field table):
// the handler puts in the path's id. An update states all three lists: one left out is cleared.
struct MatpelReq {
  std::string Id;
  std::string Kode;
  std::string Name;
  std::string AgamaId;                  // "" = meant for every religion
  std::vector<std::string> Jurusans;    // major ids; empty = every major
  std::vector<std::string> Correctors;  // administrator account ids
};
CBT_RECORD(MatpelReq,
  CBT_FIELD(Kode, "kode", "required"),
  CBT_FIELD(Name, "name", "required"),
  CBT_FIELD(AgamaId, "agama_id", ""),
  CBT_FIELD(Jurusans, "jurusans", ""),
  CBT_FIELD(Correctors, "correctors", ""))

// The body of the multiple delete: {"id": [...]}.
struct MatpelDeleteReq {
  std::vector<std::string> Id;
};
CBT_RECORD(MatpelDeleteReq, CBT_FIELD(Id, "id", ""))

// An element of the selection list (the name under "name").
struct MatpelShort {
  std::string Id;
  std::string Kode;
  std::string Name;
};
CBT_RECORD(MatpelShort,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Kode, "kode", ""),
  CBT_FIELD(Name, "name", ""))

// An element of the full list (the name under "nama"), with the named majors, religion and
// correctors resolved; the two lists are [] when nothing is found, never null.
struct MatpelData {
  std::string Id;
  std::string Kode;
  std::string Nama;
  AgamaData Agama;
  std::vector<JurusanData> Jurusans;
  std::vector<UserShort> Correctors;
};
CBT_RECORD(MatpelData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Kode, "kode", ""),
  CBT_FIELD(Nama, "nama", ""),
  CBT_FIELD(Agama, "agama", ""),
  CBT_FIELD(Jurusans, "jurusans", ""),
  CBT_FIELD(Correctors, "correctors", ""))

}  // namespace cbt::dto
