#pragma once
// The administrators' results of exam schedules: the paged list, one result with its paper, the
// results workbook in three layouts and the regeneration of a schedule's results.
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/hasil_ujian.hpp"
#include "dto/banksoal_dto.hpp"
#include "dto/jurusan_dto.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// One result as the administrators see it: the result's id, the participant, his major and the
// bank, then every score and counter of the result and its duration (their keys are the result
// record's own, from check_point_max to duration).
struct HasilUjianData {
  std::string Id;
  PesertaData Peserta;
  JurusanData Jurusan;
  BanksoalShort Banksoal;
  domain::HasilUjian Scores;  // read for the scores, counters and duration only
};

// One row of a participant's paper.
struct JawabanPesertaData {
  std::string Id;
  std::string BanksoalId;
  std::string SoalId;
  std::string PesertaId;
  std::string JadwalId;
  std::string Jawab;  // "" when the stored answer is NULL
  bool Answered = false;
  bool Checked = false;
  double Point = 0;
  bool RaguRagu = false;
  bool IsCorrect = false;
};
CBT_RECORD(JawabanPesertaData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(SoalId, "soal_id", ""),
  CBT_FIELD(PesertaId, "peserta_id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(Jawab, "jawab", ""),
  CBT_FIELD(Answered, "answered", ""),
  CBT_FIELD(Checked, "checked", ""),
  CBT_FIELD(Point, "point", ""),
  CBT_FIELD(RaguRagu, "ragu_ragu", ""),
  CBT_FIELD(IsCorrect, "is_correct", ""))

// One result with the participant's paper in paper order.
struct HasilUjianPreviewData {
  HasilUjianData Resume;
  std::vector<JawabanPesertaData> Answers;
};
CBT_RECORD(HasilUjianPreviewData,
  CBT_FIELD(Resume, "resume", ""),
  CBT_FIELD(Answers, "answers", ""))

// A fixed column of a results workbook: its head and width.
struct ExceldData {
  std::string Name;
  double Width = 0;
};

}  // namespace cbt::dto

namespace cbt::json {
template <>
struct Encoder<dto::HasilUjianData> {
  static void write(Writer& w, const dto::HasilUjianData& d) {
    w.begin_object();
    w.key("id").value(d.Id);
    w.key("peserta");
    json::write(w, d.Peserta);
    w.key("jurusan");
    json::write(w, d.Jurusan);
    w.key("banksoal");
    json::write(w, d.Banksoal);
    // The result's own keys from its scores on; its identifiers and times are not shown.
    bool shown = false;
    fields::for_each<domain::HasilUjian>([&](const auto& f) {
      if (f.key == "check_point_max") shown = true;
      if (f.key == "created_at") shown = false;
      if (!shown) return;
      w.key(f.key);
      json::write(w, d.Scores.*(f.ptr));
    });
    w.end_object();
  }
};
}  // namespace cbt::json

namespace cbt::domain {

// The layout code of the results workbook is not one of "1", "2", "3" (answered with 400).
inline const DomainError ErrExcelTypeInvalid{"ErrExcelTypeInvalid",
                                             "excel_type tidak valid, gunakan 1, 2 atau 3"};

// Failures are logged with their location tag and thrown; the handler answers them "01".
class HasilUjianService {
 public:
  virtual ~HasilUjianService() = default;
  // The results workbook of one schedule in the layout q.ExcelType; answers its public URL.
  // ErrDataNotFound for an unknown schedule, ErrExcelTypeInvalid for another layout code.
  virtual std::string Excel(const Context& ctx, const dto::QueryHasilUjian& q) = 0;
  // A page of the filtered results, newest first; at most four statements.
  virtual dto::Pagination<dto::HasilUjianData> Index(const Context& ctx, const dto::QueryHasilUjian& q) = 0;
  // Scores every result of the schedule again, one transaction per result; a result that cannot
  // be regenerated keeps its old row, and the call then fails naming how many of how many failed.
  virtual void Regenerate(const Context& ctx, const std::string& jadwalId) = 0;
  // One result with its paper; an unknown id answers the empty record.
  virtual dto::HasilUjianPreviewData Show(const Context& ctx, const std::string& id) = 0;
};

}  // namespace cbt::domain
