#pragma once
// Answer record of the religions.
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// A religion in its list, and a subject's "agama" (three empty texts when it names none).
struct AgamaData {
  std::string Id;
  std::string Kode;
  std::string Nama;
};
CBT_RECORD(AgamaData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Kode, "kode", ""),
  CBT_FIELD(Nama, "nama", ""))

}  // namespace cbt::dto
