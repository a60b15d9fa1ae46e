/*
 * Writes a schedule's results into a workbook and saves it. The constructor sorts the results by
 * exam number, and the three public generators all call write with a different layout. There,
 * lookup tables of pointers into the input are built first, then the results are grouped by bank,
 * and each bank gets a sheet with its head rows and one row per participant. The layout decides
 * the columns after the fixed ones and what their cells hold. Saving comes last, so a failure
 * while the sheets are being filled leaves no file behind.
 */
#include "collection/hasil_ujian_excel.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "domain/errors.hpp"
#include "domain/hasil_ujian_service.hpp"
#include "util/json.hpp"
#include "util/slug.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::collection::hasil_ujian {
namespace {

namespace xl = util::xlsx;

constexpr std::uint32_t kBorder = 0x000000;
constexpr std::uint32_t kHeadFill = 0xFFFDD0;
constexpr std::uint32_t kCorrectFill = 0xC7FFCC;
constexpr std::uint32_t kWrongFill = 0xFFC7DE;

// Returns a reference, so the empty case needs a static string that outlives the call.
const std::string& text_of(const NullString& s) {
  static const std::string empty;
  return s.valid ? s.value : empty;
}

// Style ids belong to the writer that issued them, so a new set is made for each workbook.
struct Styles {
  xl::StyleId head = xl::kNoStyle, plain = xl::kNoStyle, rotated = xl::kNoStyle, correct = xl::kNoStyle,
              wrong = xl::kNoStyle;
};

Styles make_styles(xl::Writer& w, bool answerFills) {
  auto style = [&](std::optional<std::uint32_t> fill, int rotation) {
    xl::Style s;
    s.border = 1;
    s.border_color = kBorder;
    s.fill = fill;
    s.rotation = rotation;
    return w.add_style(s);
  };
  Styles st;
  st.head = style(kHeadFill, 0);
  st.plain = style(std::nullopt, 0);
  st.rotated = style(kHeadFill, 90);
  // The item layout has no per-answer cells; there both fills stay kNoStyle.
  if (answerFills) {
    st.correct = style(kCorrectFill, 0);
    st.wrong = style(kWrongFill, 0);
  }
  return st;
}

template <class T, class Name>
std::string names_or(const std::vector<T>& list, Name name, const char* none) {
  if (list.empty()) return none;
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& x : list) names.push_back(name(x));
  return util::Join(names, ",");
}

}  // namespace

// The table is zero-based while types start at 1, so type 15 reads entry 14. The views point to
// static text and stay valid.
std::string_view TipeSoalName(int tipe) {
  static constexpr std::string_view kNames[] = {"Pilihan ganda",
                                                "Esay",
                                                "Listening",
                                                "Pilihan ganda kompleks",
                                                "Menjodohkan",
                                                "Isian singkat",
                                                "Mengurutkan",
                                                "Benar salah",
                                                "Setuju tidak",
                                                "Menjodohkan ke banyak",
                                                "Matrix text",
                                                "Matrix checkbox",
                                                "Mengelompokkan",
                                                "Fill blank",
                                                "Pilihan ganda citra",
                                                "Image Labeling"};
  if (tipe < 1 || tipe > 16) return {};
  return kNames[tipe - 1];
}

// The order set here carries over to the sheets, since write groups the results without reordering
// them. Comparison is by text, so "10" comes before "9", and results with equal numbers keep their
// given order. The pointers in the local map are used only inside the constructor.
Excel::Excel(ExcelInput in) : in_(std::move(in)) {
  std::unordered_map<std::string, const std::string*> noUjian;
  for (const auto& p : in_.Pesertas) noUjian.emplace(p.Id, &p.NoUjian);
  static const std::string none;
  auto no_of = [&](const domain::HasilUjian& h) -> const std::string& {
    auto it = noUjian.find(h.PesertaId);
    return it == noUjian.end() ? none : *it->second;
  };
  std::stable_sort(in_.Results.begin(), in_.Results.end(),
                   [&](const auto& a, const auto& b) { return no_of(a) < no_of(b); });
}

Excel NewExcel(ExcelInput in) { return Excel(std::move(in)); }

std::string Excel::GenerateExcel() const { return write(Layout::Points); }
std::string Excel::GenerateExcelVelvet() const { return write(Layout::Labels); }
std::string Excel::GenerateExcelMatcha() const { return write(Layout::Items); }

// The tables hold pointers into in_, which stays unchanged because the method is const; they are
// rebuilt on each call and dropped at its end.
std::string Excel::write(Layout layout) const {
  // ---- lookup tables
  std::unordered_map<std::string, const domain::Peserta*> pesertas;
  for (const auto& p : in_.Pesertas) pesertas.emplace(p.Id, &p);
  std::unordered_map<std::string, const domain::Banksoal*> banks;
  for (const auto& b : in_.Banks) banks.emplace(b.Id, &b);
  std::unordered_map<std::string, std::vector<const domain::Soal*>> soalsByBank;
  std::unordered_map<std::string, const domain::Soal*> soalById;
  for (const auto& s : in_.Soals) {
    soalsByBank[s.BanksoalId].push_back(&s);
    soalById.emplace(s.Id, &s);
  }
  std::vector<std::string> bankOrder;
  std::unordered_map<std::string, std::vector<const domain::HasilUjian*>> resultsByBank;
  for (const auto& h : in_.Results) {
    // A bank enters bankOrder with its first result, so banks without results get no sheet.
    auto [it, fresh] = resultsByBank.try_emplace(h.BanksoalId);
    if (fresh) bankOrder.push_back(h.BanksoalId);
    it->second.push_back(&h);
  }
  std::unordered_map<std::string, const domain::JawabanPeserta*> answers;
  answers.reserve(in_.Answers.size());
  // The key is participant id followed by question id, and the answer cells below must build it
  // the same way. If a pair occurs twice, the later row wins, whereas the emplace tables above
  // keep the first.
  for (const auto& a : in_.Answers) answers.insert_or_assign(a.PesertaId + a.SoalId, &a);

  auto code_of = [&](const std::string& bankId) -> std::string {
    auto it = banks.find(bankId);
    return it == banks.end() ? std::string("-") : it->second->KodeBanksoal;
  };
  // A fixed order of the sheets, so a bank keeps its sheet number from one download to the next.
  std::sort(bankOrder.begin(), bankOrder.end(), [&](const std::string& a, const std::string& b) {
    // The id settles equal codes, including the "-" shared by unknown banks; std::sort alone would
    // leave their order open.
    const auto ca = code_of(a), cb = code_of(b);
    return ca != cb ? ca < cb : a < b;
  });

  // Layout "2": key rows by id, and the labels of each question's correct keys.
  std::unordered_map<std::string, const domain::JawabanSoal*> keyById;
  std::unordered_map<std::string, std::vector<std::string>> correctLabels;
  if (layout == Layout::Labels) {
    for (const auto& k : in_.Keys) {
      keyById.emplace(k.Id, &k);
      // Labels collect in the order of the key rows; correct rows marked A and C later show as
      // "A,C".
      if (k.Correct) correctLabels[k.SoalId].push_back(text_of(k.LabelMark));
    }
  }

  // Layout "3": items by competence in index order, point sums by participant and item.
  std::unordered_map<std::string, std::vector<const domain::CompetenceItem*>> itemsByCompetence;
  std::unordered_map<std::string, double> sums;
  if (layout == Layout::Items) {
    std::vector<const domain::CompetenceItem*> items;
    for (const auto& it : in_.Items) items.push_back(&it);
    // Sorting all items before splitting them by competence leaves each competence's list in index
    // order.
    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->Index < b->Index; });
    for (auto* it : items) itemsByCompetence[it->CompetenceId].push_back(it);
    for (const auto& a : in_.Answers) {
      auto s = soalById.find(a.SoalId);
      if (s == soalById.end()) continue;
      // Answers to questions of one item add up per participant: points 2 and 1.5 give 3.5.
      // Answers whose question is not in the input were skipped above.
      sums[a.PesertaId + text_of(s->second->CompetenceItemId)] += a.Point;
    }
  }

  xl::Writer w;
  const Styles st = make_styles(w, layout != Layout::Items);
  const std::string majors =
      names_or(in_.Jurusans, [](const domain::Jurusan& j) { return j.Nama; }, "Semua jurusan");
  const std::string groups = names_or(in_.Groups, [](const domain::Group& g) { return g.Name; }, "Semua group");

  // The participant rows below fill these columns by counting up, so both places must keep the
  // same order, with "Point Akhir" before "Durasi".
  std::vector<dto::ExceldData> fixed = {{"No", 5}, {"No Ujian", 17}, {"Nama", 28}, {"Hasil Akhir", 9}, {"Max Point", 9}};
  if (layout == Layout::Items) fixed.push_back({"Point Akhir", 9});
  fixed.push_back({"Durasi", 9});
  // Six fixed columns, or seven in the item layout, so the variable columns start at zero-based
  // index 6 or 7.
  const int firstCol = static_cast<int>(fixed.size());
  // Row 7 holds the rotated titles and row 8 the heads; the label layout puts the correct labels
  // in row 9, which moves the participants down by one.
  const int firstRow = layout == Layout::Labels ? 10 : 9;  // zero-based row of the first participant

  std::size_t n = 0;
  for (const auto& bankId : bankOrder) {
    ++n;
    auto bk = banks.find(bankId);
    // A result may name a bank that is not in the input; its sheet is still written, with "-" as
    // the code.
    const domain::Banksoal* bank = bk == banks.end() ? nullptr : bk->second;
    const std::string code = bank ? bank->KodeBanksoal : "-";

    std::vector<const domain::CompetenceItem*> items;
    if (layout == Layout::Items && bank) {
      auto g = itemsByCompetence.end();
      if (bank->CompetenceId.valid && !bank->CompetenceId.value.empty())
        g = itemsByCompetence.find(bank->CompetenceId.value);
      // This also catches a bank whose competence has no items in the input. An unknown bank does
      // not reach the check and gets a sheet without item columns.
      if (g == itemsByCompetence.end())
        throw domain::Failure("banksoal [" + code +
                              "] tidak menggunakan kompetensi, tipe report ini hanya untuk banksoal yang menggunakan "
                              "kompetensi");
      items = g->second;
    }

    // The writer already has a first sheet, which is renamed; only later banks add one. Names
    // count from 1, sheet indexes from 0.
    if (n > 1) w.add_sheet("Hasil " + std::to_string(n));
    else w.rename_sheet(0, "Hasil 1");
    xl::Sheet& sh = w.sheet(n - 1);
    w.set_active(n - 1);

    sh.set_text(2, 1, "Jurusan");
    sh.set_text(2, 2, majors);
    sh.set_text(3, 1, "Group");
    sh.set_text(3, 2, groups);
    sh.set_text(4, 1, "Jadwal");
    sh.set_text(4, 2, in_.Jadwal.Alias);
    sh.set_text(5, 1, "Banksoal");
    sh.set_text(5, 2, code);
    sh.set_style(2, 1, 5, 2, st.plain);
    for (int c = 0; c < firstCol; ++c) {
      sh.set_text(8, c, fixed[static_cast<std::size_t>(c)].Name, st.head);
      sh.set_column_width(c, c, fixed[static_cast<std::size_t>(c)].Width);
    }

    std::vector<const domain::Soal*> soals;
    if (layout != Layout::Items) {
      // The pointer list is copied, so sorting it for a bank in manual order leaves the table as
      // it was. Other banks keep the order of the input.
      if (auto it = soalsByBank.find(bankId); it != soalsByBank.end()) soals = it->second;
      if (bank && bank->SequenceType == 1)
        std::stable_sort(soals.begin(), soals.end(), [](auto* a, auto* b) { return a->Sequence < b->Sequence; });
      for (std::size_t q = 0; q < soals.size(); ++q) {
        const int col = firstCol + static_cast<int>(q);
        sh.set_text(7, col, TipeSoalName(soals[q]->TipeSoal), st.rotated);
        sh.set_column_width(col, col, 3);
        sh.set_number(8, col, static_cast<double>(q + 1), st.head);
        if (layout == Layout::Labels) {
          auto k = correctLabels.find(soals[q]->Id);
          // A question without a correct key row shows "-".
          sh.set_text(9, col, k == correctLabels.end() ? std::string("-") : util::Join(k->second, ","), st.head);
        }
      }
      sh.set_row_height(7, 210);
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) {
        const int col = firstCol + static_cast<int>(i);
        sh.set_text(7, col, items[i]->Code + ":" + items[i]->Name, st.rotated);
        // The item's full score, points per question times number of questions: 2 points and 10
        // questions give 20.
        sh.set_number(8, col, static_cast<double>(items[i]->Point * items[i]->TotalSoal), st.head);
        sh.set_column_width(col, col, 6);
      }
      sh.set_row_height(7, 300);
    }

    int row = firstRow;
    // The key is present because bankOrder was filled along with this map, so the lookup inserts
    // nothing.
    for (const domain::HasilUjian* h : resultsByBank[bankId]) {
      auto pi = pesertas.find(h->PesertaId);
      const domain::Peserta* p = pi == pesertas.end() ? nullptr : pi->second;
      int c = 0;
      // Numbering restarts at 1 on each sheet.
      sh.set_number(row, c++, static_cast<double>(row - firstRow + 1), st.plain);
      sh.set_text(row, c++, p ? p->NoUjian : std::string(), st.plain);
      sh.set_text(row, c++, p ? p->Nama : std::string(), st.plain);
      sh.set_number(row, c++, h->CheckPoint, st.plain);
      sh.set_number(row, c++, h->CheckPointMax, st.plain);
      if (layout == Layout::Items) sh.set_number(row, c++, h->CheckPointAuto + h->CheckPointManual, st.plain);
      sh.set_text(row, c++, h->Duration, st.plain);

      if (layout == Layout::Items) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          // A participant with no answers under an item gets 0 here, unlike the "-" of the
          // question layouts.
          auto s = sums.find(h->PesertaId + items[i]->Id);
          sh.set_number(row, c + static_cast<int>(i), s == sums.end() ? 0.0 : s->second, st.plain);
        }
      } else {
        for (std::size_t q = 0; q < soals.size(); ++q) {
          // After the fixed cells c equals firstCol, which puts each answer under its question's
          // head.
          const int col = c + static_cast<int>(q);
          auto a = answers.find(h->PesertaId + soals[q]->Id);
          // No paper row means the participant did not draw this question; the cell shows "-"
          // without a fill, while a drawn question is coloured by Iscorrect.
          if (a == answers.end()) {
            sh.set_text(row, col, "-", st.plain);
            continue;
          }
          const domain::JawabanPeserta& ans = *a->second;
          const xl::StyleId fill = ans.Iscorrect ? st.correct : st.wrong;
          if (layout == Layout::Points) {
            sh.set_number(row, col, ans.Point, fill);
            continue;
          }
          std::string shown = "-";
          const int tipe = soals[q]->TipeSoal;
          // These types store the id of the chosen key row, which is turned into its label. An id
          // that matches no key row leaves "-".
          if (tipe == 1 || tipe == 15) {
            if (auto k = keyById.find(text_of(ans.Jawab)); k != keyById.end()) shown = text_of(k->second->LabelMark);
          } else if (tipe == 4) {
            std::vector<std::string> labels;
            // Type 4 stores a JSON array of key ids. Text that does not parse to an array, entries
            // that are not strings and unknown ids add no label. Labels follow the order of the
            // stored answer, so ["k3","k1"] with labels C and A shows "C,A".
            if (auto v = json::parse(text_of(ans.Jawab)); v && v->is_array()) {
              for (const auto& id : v->as_array()) {
                if (!id.is_string()) continue;
                auto k = keyById.find(std::string(id.as_string()));
                if (k != keyById.end()) labels.push_back(text_of(k->second->LabelMark));
              }
            }
            if (!labels.empty()) shown = util::Join(labels, ",");
          }
          // The remaining types keep "-" as text, and only the fill tells whether the answer was
          // correct.
          sh.set_text(row, col, shown, fill);
        }
      }
      ++row;
    }
  }
  // Filling made each sheet active in turn, so the last one is active now. The point layout leaves
  // it so; the other two move to the second sheet when there is one.
  if (layout != Layout::Points && w.sheet_count() > 1) w.set_active(1);

  // The nanosecond time keeps repeated downloads of the same schedule from sharing a file name.
  const std::string name = slug::make(in_.Jadwal.Alias + "-" + in_.Jadwal.Tanggal) + "-" +
                           std::to_string(timeutil::now_ns()) + ".xlsx";
  const std::string rel = std::string(kExcelFolder) + "/" + name;
  // The file is saved under the storage folder, but the caller gets the path relative to it.
  w.save(in_.StoragePath + "/" + rel);
  return rel;
}

}  // namespace cbt::collection::hasil_ujian
