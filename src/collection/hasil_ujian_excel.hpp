#pragma once
// The results workbook of one exam schedule in three layouts, one sheet per bank:
//   GenerateExcel        ("1") one column per question, the answer's point, green when correct;
//   GenerateExcelVelvet  ("2") one column per question, the chosen option labels, a key row;
//   GenerateExcelMatcha  ("3") one column per competence item, the participant's point sum.
// Pure: the lists come from the results service; each writer saves one file below the storage
// folder in "excel-output" and returns its storage-relative path.
#include <string>
#include <vector>

#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/group.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/jurusan.hpp"
#include "domain/peserta.hpp"
#include "domain/soal.hpp"

namespace cbt::collection::hasil_ujian {

inline constexpr const char* kExcelFolder = "excel-output";

struct ExcelInput {
  std::vector<domain::HasilUjian> Results;          // the schedule's filtered results
  std::vector<domain::Peserta> Pesertas;            // their participants
  std::vector<domain::JawabanPeserta> Answers;      // their paper rows in this schedule
  std::vector<domain::Soal> Soals;                  // the banks' questions, by type then creation
  std::vector<domain::Banksoal> Banks;              // the results' banks
  std::vector<domain::JawabanSoal> Keys;            // the questions' answer-key rows
  domain::Jadwal Jadwal;
  std::vector<domain::CompetenceItem> Items;        // the banks' competence items
  std::vector<domain::Jurusan> Jurusans;            // chosen majors; empty: all
  std::vector<domain::Group> Groups;                // chosen groups; empty: all
  std::string StoragePath;                          // STORAGE_PATH
};

// The type names of the question-type row; "" outside 1..16.
std::string_view TipeSoalName(int tipe);

class Excel {
 public:
  // Orders the results by their participant's exam number (byte-wise; an unknown participant
  // counts as "").
  explicit Excel(ExcelInput in);

  std::string GenerateExcel() const;
  std::string GenerateExcelVelvet() const;
  // Throws domain::Failure naming the first bank (in sheet order) that uses no competence.
  std::string GenerateExcelMatcha() const;

 private:
  enum class Layout { Points, Labels, Items };
  std::string write(Layout layout) const;
  ExcelInput in_;
};

Excel NewExcel(ExcelInput in);

}  // namespace cbt::collection::hasil_ujian
