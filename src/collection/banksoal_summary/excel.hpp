#pragma once
// The workbook of one bank's statistics: a sheet "Summary" with the bank, its statistics row and
// one row per question with its item statistics, difficulty and discrimination read in words.
// Saved under the storage folder in "excel-output".
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "domain/banksoal.hpp"
#include "domain/banksoal_summary.hpp"
#include "domain/matpel.hpp"
#include "domain/soal.hpp"
#include "domain/soal_summary.hpp"

namespace cbt::collection::banksoal_summary {

// The name of a question type; "" outside 1..16.
std::string TipeSoalName(std::int64_t tipe);
// Difficulty p = correct / done (0 without answers): "Sulit" below 0.3, "Sedang" up to 0.7,
// "Mudah" above.
double DifficultyIndex(const domain::SoalSummary& s);
std::string DifficultyText(double p);
// Discrimination D as item analysis stored it: "Kurang" below 0.1, "Cukup" up to 0.2, "Baik" above.
std::string DiscriminationText(double d);

class Excel {
 public:
  Excel(domain::Banksoal bank, domain::Matpel matpel, domain::BanksoalSummary summary,
        std::unordered_map<std::string, domain::SoalSummary> items, std::vector<domain::Soal> soals,
        const config::Config& cfg);
  // Writes the workbook and returns its path relative to the storage folder
  // ("excel-output/<slug of the bank code>-<Unix nanoseconds>.xlsx"). Throws util::xlsx::Error
  // when the folder cannot be made or the file cannot be saved.
  std::string Generate() const;

 private:
  domain::Banksoal bank_;
  domain::Matpel matpel_;
  domain::BanksoalSummary summary_;
  std::unordered_map<std::string, domain::SoalSummary> items_;
  std::vector<domain::Soal> soals_;
  std::string storage_;
};

Excel NewExcel(domain::Banksoal bank, domain::Matpel matpel, domain::BanksoalSummary summary,
               std::unordered_map<std::string, domain::SoalSummary> items, std::vector<domain::Soal> soals,
               const config::Config& cfg);

}  // namespace cbt::collection::banksoal_summary
