/*
 * Lays participants and their scores out as an xlsx workbook and saves it under a name taken from
 * the clock. The constructor sorts the columns once; both layouts then only read that input and
 * build a writer of their own per call. Each registers its styles, prepares the sheet, writes the
 * chosen filters and the heads, and fills participants from row 9 down, passing over those without
 * results. Addresses such as "A7" count rows from one, while the numeric cell calls count rows and
 * columns from zero.
 */
#include "collection/ledger_excel.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::collection::ledger {
namespace {

namespace xl = util::xlsx;

struct Styles {
  xl::StyleId head, body;
};

Styles make_styles(xl::Writer& w, bool wrapHead) {
  xl::Style body;
  body.border = 1;
  body.border_color = 0x000000;
  xl::Style head = body;
  // The head is copied from the body after the border is set, so a border change above reaches
  // both styles.
  head.fill = 0xFFFDD0;
  head.wrap = wrapHead;
  return {w.add_style(head), w.add_style(body)};
}

// Rows 2 to 4: the chosen majors, groups and event.
void header_block(xl::Sheet& sh, const ExcelInput& in, xl::StyleId body) {
  std::vector<std::string> majors, groups;
  for (const auto& j : in.Jurusans) majors.push_back(j.Nama);
  for (const auto& g : in.Groups) groups.push_back(g.Name);
  sh.set_text_at("A2", "Jurusan");
  // An empty selection is spelled out as all majors, and likewise for groups. The event counts as
  // not chosen when its Id is empty, whatever its Name holds.
  sh.set_text_at("B2", majors.empty() ? std::string("Semua jurusan") : util::Join(majors, ","));
  sh.set_text_at("A3", "Group");
  sh.set_text_at("B3", groups.empty() ? std::string("Semua group") : util::Join(groups, ","));
  sh.set_text_at("A4", "Event");
  sh.set_text_at("B4", in.Event.Id.empty() ? std::string("Semua event") : in.Event.Name);
  sh.set_style_at("A2", "B4", body);
}

// The workbook's one sheet, renamed and active, with the widths of its two name columns.
xl::Sheet& open_sheet(xl::Writer& w, std::string_view name) {
  w.rename_sheet(0, name);
  w.set_active(0);
  xl::Sheet& sh = w.sheet(0);
  sh.set_column_width(0, 0, 31);
  sh.set_column_width(1, 1, 41);
  return sh;
}

// "NO UJIAN" over A7:A8 and "NAMA" over B7:B8.
void name_heads(xl::Sheet& sh, xl::StyleId head) {
  sh.set_text_at("A7", "NO UJIAN", head);
  sh.set_style_at("A7", "A8", head);
  sh.merge_at("A7", "A8");
  sh.set_text_at("B7", "NAMA", head);
  sh.set_style_at("B7", "B8", head);
  sh.merge_at("B7", "B8");
}

// The name carries the clock's nanoseconds, so two exports share a file only if they read the same
// instant. The storage folder is put in front for writing alone and is not part of the returned
// path.
std::string save(const xl::Writer& w, const std::string& storagePath) {
  const std::string rel = "excel-output/ledger-student-" + std::to_string(timeutil::now_ns()) + ".xlsx";
  w.save(storagePath + "/" + rel);
  return rel;
}

}  // namespace

// An automatic 7.5 and a manual 1 out of 10 give " 8/10": the sum 8.5 goes to the even 8, which a
// space pads to two places.
std::string ScoreText(double autoPoint, double manualPoint, double max) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%2.f/%2.f", autoPoint + manualPoint, max);
  return buf;
}

Excel::Excel(ExcelInput in) : in_(std::move(in)) {
  // Columns of equal Order keep the sequence the caller gave them. GenerateKintamani takes both
  // its heads and its score cells from this order.
  std::stable_sort(in_.Columns.begin(), in_.Columns.end(),
                   [](const auto& a, const auto& b) { return a.Order < b.Order; });
}

Excel NewExcel(ExcelInput in) { return Excel(std::move(in)); }

std::string Excel::Generate() const {
  xl::Writer w;
  const Styles st = make_styles(w, false);
  xl::Sheet& sh = open_sheet(w, "Ledger siswa");
  sh.set_column_width(2, 2, 41);
  sh.set_column_width(3, 6, 21);
  header_block(sh, in_, st.body);
  name_heads(sh, st.head);
  sh.set_text_at("C7", "HASIL", st.head);
  sh.set_style_at("C7", "G7", st.head);
  sh.merge_at("C7", "G7");
  const char* heads[] = {"JADWAL", "BANKSOAL", "MATPEL", "POINT", "NILAI AKHIR"};
  // Row index 7 is sheet row 8, right below "HASIL", and the column indexes 2 to 6 are C to G.
  for (int c = 0; c < 5; ++c) sh.set_text(7, 2 + c, heads[c], st.head);

  // First row of the current participant's block, moved on by his number of results. With r = 9
  // and three results the block is A9:A11 and the next participant starts at row 12.
  int r = 9;  // one-based
  for (const auto& p : in_.Data) {
    const int n = static_cast<int>(p.Results.size());
    // Without results the block would end at r - 1, a range running backwards, so such a
    // participant gets no row.
    if (n == 0) continue;
    const std::string a1 = "A" + std::to_string(r), a2 = "A" + std::to_string(r + n - 1);
    std::printf("merge-cell: %s %s\n", a1.c_str(), a2.c_str());
    const std::string b1 = "B" + std::to_string(r), b2 = "B" + std::to_string(r + n - 1);
    sh.merge_at(a1, a2);
    sh.set_text_at(a1, p.Peserta.NoUjian);
    sh.set_style_at(a1, a2, st.body);
    sh.merge_at(b1, b2);
    sh.set_text_at(b1, p.Peserta.Name);
    sh.set_style_at(b1, b2, st.body);
    for (int i = 0; i < n; ++i) {
      const auto& h = p.Results[static_cast<std::size_t>(i)];
      // The block start counts from one and the numeric calls from zero: r = 9 and i = 0 give
      // index 8, the same sheet row 9.
      const int row = r - 1 + i;  // zero-based
      sh.set_text(row, 2, h.JadwalAlias, st.body);
      sh.set_text(row, 3, h.BanksoalCode, st.body);
      sh.set_text(row, 4, h.MatpelName, st.body);
      sh.set_text(row, 5, ScoreText(h.CheckPointAuto, h.CheckPointManual, h.CheckPointMax), st.body);
      // The final mark goes in as a number, unlike the "points/maximum" text in the column before
      // it.
      sh.set_number(row, 6, h.CheckPoint, st.body);
    }
    r += n;
  }
  std::fflush(stdout);
  return save(w, in_.StoragePath);
}

std::string Excel::GenerateKintamani() const {
  xl::Writer w;
  // Heads wrap in this layout because each pair head is a text of several lines.
  const Styles st = make_styles(w, true);
  xl::Sheet& sh = open_sheet(w, "Ledger peserta");
  sh.set_row_height(7, 57);

  const auto& cols = in_.Columns;
  const int c = static_cast<int>(cols.size());
  // Three pairs fill the indexes 2 to 4, columns C to E. Without pairs this is 1, the name column,
  // so the body style still covers number and name.
  const int last = c + 1;  // zero-based index of the last pair column
  for (int j = 0; j < c; ++j) {
    const auto& col = cols[static_cast<std::size_t>(j)];
    // Written without a style: the style range set after the heads covers both head rows of the
    // pair columns at once.
    sh.set_text(7, j + 2, "Jadwal:" + col.JadwalAlias + "\nBanksoal:" + col.BanksoalCode + "\nMatpel:" + col.MatpelName + "\n");
  }
  header_block(sh, in_, st.body);

  name_heads(sh, st.head);
  // Without any pair the pair heads are left out: their ranges would run backwards into "NAMA".
  if (c > 0) {
    sh.set_column_width(2, last, 25);
    sh.set_text_at("C7", "HASIL");
    sh.merge(6, 2, 6, last);
    sh.set_style(6, 2, 7, last, st.head);
  }

  int row = 8;  // zero-based
  for (const auto& p : in_.Data) {
    if (p.Results.empty()) continue;
    sh.set_text(row, 0, p.Peserta.NoUjian);
    sh.set_text(row, 1, p.Peserta.Name);
    // Scores by joined schedule and bank id, in the same order as the lookup below. When a
    // participant has several results for one pair, the last one in his list stays.
    std::unordered_map<std::string, std::string> scores;
    for (const auto& h : p.Results)
      scores.insert_or_assign(h.JadwalId + h.BanksoalId,
                              ScoreText(h.CheckPointAuto, h.CheckPointManual, h.CheckPointMax));
    for (int j = 0; j < c; ++j) {
      const auto& col = cols[static_cast<std::size_t>(j)];
      auto s = scores.find(col.JadwalId + col.BanksoalId);
      // A pair without a result shows "-". A result whose pair is not among the columns appears
      // nowhere on the sheet.
      sh.set_text(row, j + 2, s == scores.end() ? std::string("-") : s->second);
    }
    sh.set_style(row, 0, row, std::max(1, last), st.body);
    // Advances only for participants actually written, so those skipped leave no blank row.
    ++row;
  }
  return save(w, in_.StoragePath);
}

}  // namespace cbt::collection::ledger
