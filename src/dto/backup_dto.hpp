#pragma once
// The administrators' list of master-data backups and the row counts a backup records.
#include <cstdint>
#include <string>

#include "util/fields.hpp"

namespace cbt::dto {

// One item of the backup list; "filename" is the archive's public URL and "detail" the stored
// JSON text of the counts, sent as a text.
struct BackupData {
  std::int64_t Id = 0;
  std::string Filename;
  std::string Version;
  std::string Detail;
  std::string GeneratedDate;
  std::string BakType;
  std::string Status;
};
CBT_RECORD(BackupData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Filename, "filename", ""),
  CBT_FIELD(Version, "version", ""),
  CBT_FIELD(Detail, "detail", ""),
  CBT_FIELD(GeneratedDate, "generated_date", ""),
  CBT_FIELD(BakType, "bak_type", ""),
  CBT_FIELD(Status, "status", ""))

// The row counts of seven of the lists ("baksoal_rows" is spelled so).
struct BackupGeneratedSize {
  std::int64_t JurusanRows = 0;
  std::int64_t MatpelRows = 0;
  std::int64_t BanksoalRows = 0;
  std::int64_t SoalsRows = 0;
  std::int64_t JawabanSoalsRows = 0;
  std::int64_t PesertasRows = 0;
  std::int64_t MediasRows = 0;
};
CBT_RECORD(BackupGeneratedSize,
  CBT_FIELD(JurusanRows, "jurusan_rows", ""),
  CBT_FIELD(MatpelRows, "matpel_rows", ""),
  CBT_FIELD(BanksoalRows, "baksoal_rows", ""),
  CBT_FIELD(SoalsRows, "soals_rows", ""),
  CBT_FIELD(JawabanSoalsRows, "jawaban_soals_rows", ""),
  CBT_FIELD(PesertasRows, "pesertas_rows", ""),
  CBT_FIELD(MediasRows, "medias_rows", ""))

}  // namespace cbt::dto
