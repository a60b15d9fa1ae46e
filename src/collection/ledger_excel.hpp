#pragma once
// The participants' ledger as a workbook, in two layouts on one sheet each:
//   Generate           "Ledger siswa":   one row per result, the participant merged over his rows;
//   GenerateKintamani  "Ledger peserta": one row per participant, one column per schedule and bank.
// Pure: the lists come from the ledger service; each writer saves one file below the storage
// folder in "excel-output" and returns its storage-relative path. Single cell, style, width and
// merge writes are not checked; only the save can fail.
#include <string>
#include <vector>

#include "domain/event.hpp"
#include "domain/group.hpp"
#include "domain/jurusan.hpp"
#include "domain/ledger_peserta.hpp"

namespace cbt::collection::ledger {

// "%2.f/%2.f" of (auto + manual, max): whole numbers, halves to the even neighbour, padded to two.
std::string ScoreText(double autoPoint, double manualPoint, double max);

struct ExcelInput {
  std::string StoragePath;
  std::vector<dto::LedgerPesertaData> Data;   // participants in order, each with his results
  std::vector<dto::LedgerJadwalData> Columns; // pairs of schedule and bank
  domain::Event Event;                        // zero when none was chosen
  std::vector<domain::Jurusan> Jurusans;
  std::vector<domain::Group> Groups;
};

class Excel {
 public:
  // Orders the columns by the schedule's creation time.
  explicit Excel(ExcelInput in);
  std::string Generate() const;
  std::string GenerateKintamani() const;
  const std::vector<dto::LedgerJadwalData>& columns() const { return in_.Columns; }

 private:
  ExcelInput in_;
};

Excel NewExcel(ExcelInput in);

}  // namespace cbt::collection::ledger
