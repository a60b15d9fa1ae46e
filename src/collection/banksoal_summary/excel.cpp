/*
 * Writes the statistics of one question bank into a one-sheet workbook and returns where it was
 * saved. The constructor takes over the bank, its summary, the questions and a map of item
 * statistics; Generate then lays out a bank block, a statistics block and a table with one row per
 * question. Each question finds its statistics by id, and the index and wording functions turn
 * them into readable cells. Generate changes no member, so it can run again, and each run saves
 * under a new file name.
 */
#include "collection/banksoal_summary/excel.hpp"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "util/slug.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::collection::banksoal_summary {
namespace {

namespace xl = util::xlsx;

constexpr const char* kFolder = "excel-output";
constexpr std::uint32_t kHeaderFill = 0xFFFDD0;
constexpr int kFirstItemRow = 22;  // zero-based row of row 23

// Indexed by type number minus one, so type 1 is "Pilihan ganda" and type 16 "Image Labeling". The
// order must follow the type numbers.
constexpr std::array<const char*, 16> kTypeNames{
    "Pilihan ganda", "Esay",           "Listening",   "Pilihan ganda kompleks", "Menjodohkan", "Isian singkat",
    "Mengurutkan",   "Benar salah",    "Setuju tidak", "Menjodohkan ke banyak", "Matrix text", "Matrix checkbox",
    "Mengelompokkan", "Fill blank",    "Pilihan ganda citra", "Image Labeling"};

// NaN and infinity print as "0.00", so a bad statistic cannot put "nan" or "inf" into the sheet.
std::string fmt2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::isfinite(v) ? v : 0.0);
  return buf;
}
std::string fmt_int(std::int64_t v, const char* suffix = "") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%" PRId64 "%s", v, suffix);
  return buf;
}
std::string minutes(double seconds) { return fmt2(seconds / 60) + " menit"; }

// Unix time in nanoseconds, strictly rising within the process: two exports in one second (or in
// one clock tick) never share a file name.
std::int64_t unique_nanos() {
  static std::atomic<std::int64_t> last{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  std::int64_t prev = last.load();
  while (true) {
    // If the clock has not moved past the last value, the next one is last + 1: with last 100 and
    // clock 100 the result is 101. When another thread stored first, the failed exchange loads its
    // value into prev and the loop computes a new candidate from that.
    const std::int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

}  // namespace

std::string TipeSoalName(std::int64_t tipe) {
  if (tipe < 1 || tipe > static_cast<std::int64_t>(kTypeNames.size())) return "";
  return kTypeNames[static_cast<std::size_t>(tipe - 1)];
}

double DifficultyIndex(const domain::SoalSummary& s) {
  // Keeps the division away from zero. With 3 correct of 4 done the index is 0.75, which reads
  // "Mudah".
  if (s.TotalDone < 1) return 0;
  const double p = static_cast<double>(s.TotalCorrect) / static_cast<double>(s.TotalDone);
  return std::isfinite(p) ? p : 0;
}

// Works on the unrounded value, so the word can differ from what the printed figure suggests:
// 0.704 shows as "0.70" yet reads "Mudah". NaN would fail both comparisons and read "Mudah" too,
// so callers should pass a finite number, as DifficultyIndex returns.
std::string DifficultyText(double p) {
  if (p < 0.3) return "Sulit";
  if (p <= 0.7) return "Sedang";
  return "Mudah";
}

// Negative values also read "Kurang". NaN would fall through to "Baik", which is why Generate
// replaces a value that is not finite with 0 first.
std::string DiscriminationText(double d) {
  if (d < 0.1) return "Kurang";
  if (d <= 0.2) return "Cukup";
  return "Baik";
}

// Only the storage path is copied out of the configuration, so cfg need not outlive the object.
Excel::Excel(domain::Banksoal bank, domain::Matpel matpel, domain::BanksoalSummary summary,
             std::unordered_map<std::string, domain::SoalSummary> items, std::vector<domain::Soal> soals,
             const config::Config& cfg)
    : bank_(std::move(bank)),
      matpel_(std::move(matpel)),
      summary_(std::move(summary)),
      items_(std::move(items)),
      soals_(std::move(soals)),
      storage_(cfg.Storage.Path) {}

Excel NewExcel(domain::Banksoal bank, domain::Matpel matpel, domain::BanksoalSummary summary,
               std::unordered_map<std::string, domain::SoalSummary> items, std::vector<domain::Soal> soals,
               const config::Config& cfg) {
  return Excel(std::move(bank), std::move(matpel), std::move(summary), std::move(items), std::move(soals), cfg);
}

// Single writes that fail (outside the sheet, a refused merge) are ignored: the workbook is
// written without them. Every value is a text.
std::string Excel::Generate() const {
  xl::Writer wb;
  xl::Style headerStyle;
  headerStyle.border = 1;
  headerStyle.border_color = 0x000000;
  headerStyle.fill = kHeaderFill;
  xl::Style bodyStyle;
  bodyStyle.border = 1;
  bodyStyle.border_color = 0x000000;
  const xl::StyleId header = wb.add_style(headerStyle);
  const xl::StyleId body = wb.add_style(bodyStyle);
  wb.set_active(0);
  wb.rename_sheet(0, "Summary");
  xl::Sheet& sh = wb.sheet(0);

  // Thirteen widths for columns A to M; column N, which holds the running number, keeps its
  // default width.
  const std::array<double, 13> widths{29, 20, 10, 10, 10, 14, 14, 14, 14, 10, 10, 10, 10};
  for (std::size_t c = 0; c < widths.size(); ++c)
    sh.set_column_width(static_cast<int>(c), static_cast<int>(c), widths[c]);

  // The bank.
  sh.set_style_at("A4", "C5", body);
  sh.set_text_at("A4", "Kode Banksoal");
  sh.set_text_at("B4", bank_.KodeBanksoal);
  sh.merge_at("B4", "C4");
  sh.set_text_at("A5", "Mata Pelajaran");
  sh.set_text_at("B5", matpel_.Nama.valid ? matpel_.Nama.value : std::string());
  sh.merge_at("B5", "C5");

  // The statistics row (durations in minutes; the deviations are not shown).
  const auto& s = summary_;
  const std::array<std::pair<const char*, std::string>, 12> stats{{
      {"Dikerjakan", fmt_int(s.TotalDone, " kali")},
      {"Jadwal", fmt_int(s.TotalSchedule, " jadwal")},
      {"Rata-rata pengerjaan", minutes(s.AvgDuration)},
      {"Pengerjaan tercepat", minutes(static_cast<double>(s.LowestDuration))},
      {"Pengerjaan terlama", minutes(static_cast<double>(s.HighestDuration))},
      {"Rata-rata nilai", fmt2(s.AvgResult)},
      {"Nilai terendah", fmt2(s.LowestResult)},
      {"Max point", fmt2(s.MaxPoint)},
      {"Rata-rata point", fmt2(s.AvgPoint)},
      {"Point terendah", fmt2(s.LowestPoint)},
      {"Nilai tertinggi", fmt2(s.HighestResult)},
      {"Point tertinggi", fmt2(s.HighestPoint)},
  }};
  sh.set_style_at("A7", "B18", body);
  for (std::size_t i = 0; i < stats.size(); ++i) {
    // Rows here are zero-based: entry 0 goes to index 6, sheet row 7, and entry 11 to index 17,
    // sheet row 18. The styled range A7:B18 has to change together with the number of entries.
    const int row = 6 + static_cast<int>(i);
    sh.set_text(row, 0, stats[i].first);
    sh.set_text(row, 1, stats[i].second);
  }

  // The table head, rows 21 and 22 (I21 and N21 stay empty).
  sh.set_style_at("A21", "N22", header);
  // A head cell spans down (A21 to A22) when it stands alone, or across (F21 to H21) when it is a
  // title over subcolumns in row 22.
  struct Head {
    const char* cell;
    const char* text;
    const char* mergeTo;  // nullptr: no merge
  };
  const std::array<Head, 17> heads{{
      {"A21", "Tipe Soal", "A22"},
      {"B21", "Dikerjakan", "B22"},
      {"C21", "Kosong", "C22"},
      {"D21", "Benar", "D22"},
      {"E21", "Salah", "E22"},
      {"F21", "Point", "H21"},
      {"F22", "Rata-rata", nullptr},
      {"G22", "Tertinggi", nullptr},
      {"H22", "Terendah", nullptr},
      {"I22", "Standard deviasi", nullptr},
      {"J21", "Index kesukaran", "K21"},
      {"J22", "Point", nullptr},
      {"K22", "Interpretasi", nullptr},
      {"L21", "Index daya beda", "M21"},
      {"L22", "Point", nullptr},
      {"M22", "Interpretasi", nullptr},
      {"N22", "N#", nullptr},
  }};
  for (const auto& h : heads) {
    sh.set_text_at(h.cell, h.text);
    if (h.mergeTo) sh.merge_at(h.cell, h.mergeTo);
  }

  // One row per question in the bank's order; a question without item statistics shows zeros.
  const domain::SoalSummary none{};
  for (std::size_t i = 0; i < soals_.size(); ++i) {
    const int row = kFirstItemRow + static_cast<int>(i);
    const auto it = items_.find(soals_[i].Id);
    const domain::SoalSummary& q = it == items_.end() ? none : it->second;
    const double p = DifficultyIndex(q);
    const double d = std::isfinite(q.Discrimination) ? q.Discrimination : 0;
    const std::array<std::string, 13> cells{
        TipeSoalName(soals_[i].TipeSoal),
        fmt_int(q.TotalDone, " kali"),
        fmt_int(q.TotalVoid),
        fmt_int(q.TotalCorrect),
        fmt_int(q.TotalWrong),
        fmt2(q.AvgPoint),
        fmt2(q.HighestPoint),
        fmt2(q.LowestPoint),
        fmt2(q.DsPoint),
        fmt2(p),
        DifficultyText(p),
        fmt2(d),
        DiscriminationText(d),
    };
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // An unknown question type gives an empty name; the cell is then written as a styled blank,
      // so the row keeps its border.
      if (cells[c].empty())
        sh.set_blank(row, static_cast<int>(c), body);
      else
        sh.set_text(row, static_cast<int>(c), cells[c], body);
    }
    sh.set_text(row, 13, fmt_int(static_cast<std::int64_t>(i + 1), "."), header);
  }

  const std::string name =
      slug::make(bank_.KodeBanksoal, slug::Options{.punctuation = true}) + "-" + fmt_int(unique_nanos()) + ".xlsx";
  // The same relative path is used for saving and returned, so the two cannot differ.
  const std::string rel = std::string(kFolder) + "/" + name;
  wb.save(storage_ + "/" + rel);
  return rel;
}

}  // namespace cbt::collection::banksoal_summary
