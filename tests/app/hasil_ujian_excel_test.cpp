// The three results workbooks on one small schedule, read back from the package (types, fills,
// merges, widths, active sheet) and through a real spreadsheet program.
#include <gtest/gtest.h>

#include <regex>

#include "app/hasil_ujian_fixture.hpp"
#include "component/db.hpp"
#include "support/soffice.hpp"
#include "util/slug.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using namespace cbt::resultstest;
using test::xlsx::Cell;

// Fills as RRGGBB. Green marks a fully correct answer; pink marks the other questions a
// participant was given, whether wrong, partly right, unanswered or not yet corrected. A question
// that was not drawn gets no fill.
constexpr std::uint32_t kHead = 0xFFFDD0, kGreen = 0xC7FFCC, kPink = 0xFFC7DE;

// Each test has the service write a workbook for a schedule, then opens the file and checks its
// cells. The layouts "1", "2" and "3" share the header block and the heads in row 9, but differ in
// where questions and participants begin: layout 2 puts a key row above the participants, and
// layout 3 has one more fixed column. Cell addresses can't be carried from one test to another
// without allowing for that.
class ResultsExcel : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    w = std::make_unique<ResultsWorld>();
    s = std::make_unique<SmallSchedule>(*w);
  }
  // Gives the URL of the written workbook and not its contents; book() or file_of() turns it into
  // something to read. An empty list of majors means all of them, which the header shows as "Semua
  // jurusan".
  std::string excel(const std::string& type, std::vector<std::string> jurusans = {}) {
    dto::QueryHasilUjian q;
    q.JadwalId = s->j.Id;
    q.ExcelType = type;
    q.JurusanIds = std::move(jurusans);
    return w->service->Excel(ResultsWorld::ctx(), q);
  }
  // s is built from *w, and members are destroyed in reverse order, so w has to be declared first
  // to outlive it.
  std::unique_ptr<ResultsWorld> w;
  std::unique_ptr<SmallSchedule> s;
};

// Row 9 heads, the header block and the per-sheet frame shared by the layouts.
void expect_frame(const test::xlsx::Sheet& sh, const std::vector<std::string>& fixed, const std::string& bank,
                  const std::string& alias) {
  EXPECT_EQ(sh.text("B3"), "Jurusan");
  EXPECT_EQ(sh.text("C3"), "Semua jurusan");
  EXPECT_EQ(sh.text("B4"), "Group");
  EXPECT_EQ(sh.text("C4"), "Semua group");
  EXPECT_EQ(sh.text("C5"), alias);
  EXPECT_EQ(sh.text("C6"), bank);
  EXPECT_TRUE(sh.at("B3").border);
  EXPECT_FALSE(sh.at("C6").fill);
  // Widths belong to positions and not to heads: "Durasi" is sixth in layout 1 and seventh in
  // layout 3. A list of more than seven heads would read past this array.
  static const double widths[] = {5, 17, 28, 9, 9, 9, 9};
  for (std::size_t c = 0; c < fixed.size(); ++c) {
    const std::string col = util::xlsx::column_name(static_cast<int>(c));
    EXPECT_EQ(sh.text(col + "9"), fixed[c]);
    EXPECT_EQ(sh.at(col + "9").fill, kHead);
    EXPECT_DOUBLE_EQ(sh.width(col), widths[c]) << col;
  }
}

TEST_F(ResultsExcel, PointsPerQuestion) {
  const std::string url = excel("1");
  // The slug of alias and date, then nanoseconds.
  const std::string expectedName = slug::make(s->j.Alias + "-2024-05-06");
  // The digits are nanoseconds since 1970, which at present take 19: ten for the seconds and nine
  // for the fraction. The end anchor rules out anything after the extension.
  EXPECT_TRUE(std::regex_search(url, std::regex("/wormhole/excel-output/" + expectedName + "-[0-9]{19}\\.xlsx$"))) << url;
  // Spells out the last 30 characters of the slug. The check above uses slug::make for its own
  // expectation, so it couldn't notice a change in how the slug is formed.
  EXPECT_EQ(expectedName.substr(expectedName.size() - 30), "ujian-akhir-and-tes-2024-05-06");

  const auto wb = w->book(url);
  ASSERT_EQ(wb.names(), (std::vector<std::string>{"Hasil 1", "Hasil 2"}));
  // The index counts from 0, so 1 is "Hasil 2".
  EXPECT_EQ(wb.active, 1u);  // the sheet written last
  const auto& sh = wb.sheet("Hasil 1");
  expect_frame(sh, {"No", "No Ujian", "Nama", "Hasil Akhir", "Max Point", "Durasi"}, s->a.KodeBanksoal, s->j.Alias);

  // Questions by type, then creation: single, essay, several correct, matching, image choice.
  const char* types[] = {"Pilihan ganda", "Esay", "Pilihan ganda kompleks", "Menjodohkan", "Pilihan ganda citra"};
  // Six fixed columns fill A to F, so question q stands in column 6 + q: the first in G, the fifth
  // in K. Row 8 has the type turned upright, row 9 the number as a real number cell.
  for (int q = 0; q < 5; ++q) {
    const std::string col = util::xlsx::column_name(6 + q);
    EXPECT_EQ(sh.text(col + "8"), types[q]);
    EXPECT_EQ(sh.at(col + "8").rotation, 90);
    EXPECT_EQ(sh.at(col + "8").fill, kHead);
    EXPECT_EQ(sh.at(col + "9").type, Cell::Type::Number);
    EXPECT_DOUBLE_EQ(sh.at(col + "9").number, q + 1);
    EXPECT_DOUBLE_EQ(sh.width(col), 3);
  }
  EXPECT_DOUBLE_EQ(sh.height(8), 210);
  // L would be a sixth question, so the sheet must stop at K.
  EXPECT_EQ(sh.at("L8").type, Cell::Type::Blank);

  // Rows ordered by exam number although participant 3 was created first.
  EXPECT_EQ(sh.text("B10"), s->p1.NoUjian);
  EXPECT_EQ(sh.text("B11"), s->p2.NoUjian);
  EXPECT_EQ(sh.text("B12"), s->p3.NoUjian);
  // Three participants below the heads in row 9 end at row 12. The fourth has another bank and is
  // on the second sheet.
  EXPECT_EQ(sh.last_row(), 12);
  EXPECT_EQ(sh.at("A10").type, Cell::Type::Number);
  EXPECT_DOUBLE_EQ(sh.at("A12").number, 3);
  EXPECT_EQ(sh.text("C10"), "Siswa 1");
  EXPECT_DOUBLE_EQ(sh.at("D10").number, 80);
  EXPECT_DOUBLE_EQ(sh.at("E10").number, 100);
  EXPECT_EQ(sh.at("F10").type, Cell::Type::Text);
  EXPECT_EQ(sh.text("F10"), "1m5s");

  struct Expect {
    const char* cell;
    double point;
    std::uint32_t fill;
  };
  // Green needs the full point and not just some: I10 with 2 is green, while I11 with 0.5 is pink.
  // Zeros are written as numbers and not left blank.
  for (auto e : {Expect{"G10", 1, kGreen}, Expect{"H10", 0, kPink} /* essay not corrected */,
                 Expect{"I10", 2, kGreen}, Expect{"K10", 1, kGreen}, Expect{"G11", 0, kPink} /* unanswered */,
                 Expect{"I11", 0.5, kPink}}) {
    EXPECT_EQ(sh.at(e.cell).type, Cell::Type::Number) << e.cell;
    EXPECT_DOUBLE_EQ(sh.at(e.cell).number, e.point) << e.cell;
    EXPECT_EQ(sh.at(e.cell).fill, e.fill) << e.cell;
  }
  // Not drawn for participant 3: "-" without a fill, with the border.
  EXPECT_EQ(sh.at("K12").type, Cell::Type::Text);
  // The dash is text, so a question never given can't be taken for one that earned 0.
  EXPECT_EQ(sh.text("K12"), "-");
  EXPECT_FALSE(sh.at("K12").fill);
  EXPECT_TRUE(sh.at("K12").border);

  const auto& second = wb.sheet("Hasil 2");
  EXPECT_EQ(second.text("C6"), s->b.KodeBanksoal);
  EXPECT_EQ(second.text("B10"), s->p4.NoUjian);
  EXPECT_DOUBLE_EQ(second.at("G10").number, 2);
}

TEST_F(ResultsExcel, OptionLabelsPerQuestionWithKeyRow) {
  const auto wb = w->book(excel("2"));
  ASSERT_EQ(wb.names(), (std::vector<std::string>{"Hasil 1", "Hasil 2"}));
  EXPECT_EQ(wb.active, 1u);
  const auto& sh = wb.sheet("Hasil 1");
  // Key row 10: the essay has no key, the matching question three unlabelled pairs.
  for (auto [cell, text] : std::vector<std::pair<const char*, const char*>>{
           {"G10", "A"}, {"H10", "-"}, {"I10", "A,D"}, {"J10", ",,"}, {"K10", "B"}}) {
    // A label list is joined by commas even where labels are empty: three pairs without labels
    // give ",,". Having no key at all gives "-".
    EXPECT_EQ(sh.text(cell), text) << cell;
    EXPECT_EQ(sh.at(cell).fill, kHead) << cell;
  }
  // The key row takes row 10, so participants start at 11, one row lower than in layout 1.
  EXPECT_EQ(sh.text("B11"), s->p1.NoUjian);
  EXPECT_DOUBLE_EQ(sh.at("A11").number, 1);
  struct Expect {
    const char* cell;
    const char* text;
    // An empty value here demands a cell without fill; it doesn't mean that the fill goes
    // unchecked.
    std::optional<std::uint32_t> fill;
  };
  // Labels keep the order in which the participant chose them, but the order doesn't count for
  // correctness: "D,A" is green against the key "A,D", while "B,D" is pink.
  for (auto e : {Expect{"G11", "A", kGreen}, Expect{"H11", "-", kPink}, Expect{"I11", "D,A", kGreen},
                 Expect{"K11", "B", kGreen}, Expect{"G12", "-", kPink} /* unanswered "0" */,
                 Expect{"I12", "B,D", kPink}, Expect{"K12", "A", kPink}, Expect{"I13", "-", kPink} /* [] */,
                 Expect{"K13", "-", std::nullopt} /* not drawn */}) {
    EXPECT_EQ(sh.text(e.cell), e.text) << e.cell;
    EXPECT_EQ(sh.at(e.cell).fill, e.fill) << e.cell;
  }
  EXPECT_EQ(sh.last_row(), 13);
}

TEST_F(ResultsExcel, PointsPerCompetenceItem) {
  // Bank A has no competence: the whole workbook is refused.
  try {
    excel("3");
    // Reached only if no exception came. It records the failure so that a refusal that never
    // happens can't pass unnoticed.
    ADD_FAILURE() << "a bank without competence was accepted";
  } catch (const domain::Failure& e) {
    EXPECT_EQ(std::string(e.what()), "banksoal [" + s->a.KodeBanksoal +
                                         "] tidak menggunakan kompetensi, tipe report ini hanya untuk banksoal yang "
                                         "menggunakan kompetensi");
  }
  // Only bank B's participant (major IPS).
  const auto wb = w->book(excel("3", {s->ips}));
  // Sheets are numbered by what is exported. Bank B is "Hasil 2" in the full workbook, but with
  // the filter it is the only one and becomes "Hasil 1".
  ASSERT_EQ(wb.names(), (std::vector<std::string>{"Hasil 1"}));
  EXPECT_EQ(wb.active, 0u);
  const auto& sh = wb.sheet("Hasil 1");
  EXPECT_EQ(sh.text("C3"), "IPS");
  EXPECT_EQ(sh.text("C6"), s->b.KodeBanksoal);
  // "Point Akhir" is an extra fixed column here, so the duration moves from F to G and the
  // competence items start at H.
  for (int c = 0; c < 7; ++c)
    EXPECT_EQ(sh.text(util::xlsx::column_name(c) + "9"),
              (std::vector<std::string>{"No", "No Ujian", "Nama", "Hasil Akhir", "Max Point", "Point Akhir", "Durasi"})[c]);
  // Items in index order: K1 (index 1) before K2 (index 2); row 9 their maximum.
  EXPECT_EQ(sh.text("H8"), w->prefix + "K1:Geometri");
  EXPECT_EQ(sh.text("I8"), w->prefix + "K2:Aljabar");
  EXPECT_EQ(sh.at("H8").rotation, 90);
  EXPECT_DOUBLE_EQ(sh.height(8), 300);
  EXPECT_DOUBLE_EQ(sh.at("H9").number, 3);
  EXPECT_DOUBLE_EQ(sh.at("I9").number, 4);
  EXPECT_DOUBLE_EQ(sh.width("H"), 6);
  // The two items add up to the same figure: 0 in H10 and 2 in I10.
  EXPECT_DOUBLE_EQ(sh.at("F10").number, 2);  // auto + manual
  EXPECT_EQ(sh.text("G10"), "1m5s");
  EXPECT_DOUBLE_EQ(sh.at("H10").number, 0);
  EXPECT_DOUBLE_EQ(sh.at("I10").number, 2);
  // Points per item are plain numbers, without the green and pink of the other layouts.
  EXPECT_FALSE(sh.at("I10").fill);
  EXPECT_TRUE(sh.at("I10").border);
}

TEST_F(ResultsExcel, ThirtyQuestionsReachColumnAJ) {
  std::vector<Q> qs;
  std::vector<Answer> answers;
  // Thirty questions carry the columns past Z, where names get a second letter. Every answer is
  // "0", which counts as unanswered.
  for (int i = 0; i < 30; ++i) {
    qs.push_back({util::NewUUID(), 1, {}});
    answers.push_back({qs.back().id, "0", 0, false});
  }
  const auto bank = w->bank("T", qs);
  const auto j = w->schedule(" tiga puluh", bank.Id);
  w->result(j, bank, w->person("30"), answers, 0, 100);
  dto::QueryHasilUjian q;
  q.JadwalId = j.Id;
  q.ExcelType = "1";
  const auto wb = w->book(w->service->Excel(ResultsWorld::ctx(), q));
  const auto& sh = wb.sheet("Hasil 1");
  // Z is index 25, so it holds question 25 - 6 + 1 = 20, and AA, index 26, holds question 21. The
  // thirtieth is at index 6 + 29 = 35, which is AJ, and AK must stay blank.
  EXPECT_DOUBLE_EQ(sh.at("Z9").number, 20);
  EXPECT_DOUBLE_EQ(sh.at("AA9").number, 21);
  EXPECT_DOUBLE_EQ(sh.at("AJ9").number, 30);
  EXPECT_EQ(sh.text("AJ8"), "Pilihan ganda");
  EXPECT_EQ(sh.at("AJ10").fill, kPink);
  EXPECT_EQ(sh.at("AK9").type, Cell::Type::Blank);
}

TEST_F(ResultsExcel, NoResultUnknownScheduleAndUnknownLayout) {
  const auto empty = w->schedule(" kosong", s->a.Id);
  // A schedule without results gives a workbook with one blank sheet and no error. This holds for
  // layout 3 too, although bank A has no competence and is refused once there are results.
  for (const char* type : {"1", "2", "3"}) {
    dto::QueryHasilUjian q;
    q.JadwalId = empty.Id;
    q.ExcelType = type;
    const auto wb = w->book(w->service->Excel(ResultsWorld::ctx(), q));
    EXPECT_EQ(wb.names(), (std::vector<std::string>{"Sheet1"})) << type;
    EXPECT_EQ(wb.sheets[0].cells.size(), 0u) << type;
  }
  dto::QueryHasilUjian q;
  q.JadwalId = util::NewUUID();
  q.ExcelType = "1";
  // EXPECT_THROW checks only the type, so the inner catch looks at which error it is. It has to
  // throw again, or the macro would see no exception and fail.
  EXPECT_THROW(
      try { w->service->Excel(ResultsWorld::ctx(), q); } catch (const domain::DomainError& e) {
        EXPECT_TRUE(e.is(domain::ErrDataNotFound));
        throw;
      },
      domain::DomainError);
  q.JadwalId = s->j.Id;
  // The layout must match exactly: a leading space or zero is not trimmed away, and an empty value
  // doesn't fall back to a default.
  for (const char* type : {"4", "", " 1", "01"}) {
    q.ExcelType = type;
    try {
      w->service->Excel(ResultsWorld::ctx(), q);
      ADD_FAILURE() << "layout '" << type << "' accepted";
    } catch (const domain::DomainError& e) {
      EXPECT_TRUE(e.is(domain::ErrExcelTypeInvalid)) << type;
    }
  }
}

TEST_F(ResultsExcel, WholeScheduleInAtMostTenStatements) {
  for (const char* type : {"1", "2"}) {
    // The counter keeps growing and belongs to this thread, so only the difference around the call
    // means anything. Bank A alone has three participants with up to five answers each, so a query
    // for each answer would pass the limit of ten.
    const auto before = component::statements_sent_by_this_thread();
    excel(type);
    EXPECT_LE(component::statements_sent_by_this_thread() - before, 10u) << type;
  }
  const auto before = component::statements_sent_by_this_thread();
  // Layout 3 is measured with the major filter, since without it the export is refused because of
  // bank A.
  excel("3", {s->ips});
  EXPECT_LE(component::statements_sent_by_this_thread() - before, 10u);
}

// Every layout, the ledger's two included, opened by LibreOffice in one run.
TEST_F(ResultsExcel, SpreadsheetProgramReadsEveryLayout) {
  if (!test::soffice::available()) GTEST_SKIP() << test::soffice::kMissing;
  const std::string one = w->file_of(excel("1"));
  const std::string two = w->file_of(excel("2"));
  const std::string three = w->file_of(excel("3", {s->ips}));
  dto::QueryPeserta q;
  q.JurusanId = {s->ipa};
  const std::string ledger = w->file_of(w->ledger->Excel(ResultsWorld::ctx(), "", q));
  const std::string kintamani = w->file_of(w->ledger->Excel(ResultsWorld::ctx(), "kintamani", q));
  // The program is started once for all five files, and the results are looked up by file path.
  const auto books = test::soffice::read_all({one, two, three, ledger, kintamani});
  using test::soffice::cell;

  // cell() takes row and column counted from 0, so (9, 1) is B10 and (11, 10) is K12. Values come
  // back as text, which is why the points are compared with "1" and "0.5".
  const auto& h1 = books.at(one).sheet("Hasil 1");
  EXPECT_EQ(cell(h1, 2, 2), "Semua jurusan");
  EXPECT_EQ(cell(h1, 7, 6), "Pilihan ganda");
  EXPECT_EQ(cell(h1, 9, 1), s->p1.NoUjian);
  EXPECT_EQ(cell(h1, 9, 6), "1");
  EXPECT_EQ(cell(h1, 10, 8), "0.5");
  EXPECT_EQ(cell(h1, 11, 10), "-");
  EXPECT_EQ(cell(books.at(one).sheet("Hasil 2"), 9, 1), s->p4.NoUjian);

  const auto& h2 = books.at(two).sheet("Hasil 1");
  EXPECT_EQ(cell(h2, 9, 9), ",,");
  EXPECT_EQ(cell(h2, 10, 8), "D,A");
  EXPECT_EQ(cell(h2, 11, 8), "B,D");

  const auto& h3 = books.at(three).sheet("Hasil 1");
  // Row index 8 is the line of maximum points and 9 the first participant, both for the second
  // item in column I.
  EXPECT_EQ(cell(h3, 8, 8), "4");
  EXPECT_EQ(cell(h3, 9, 8), "2");

  const auto& l = books.at(ledger).sheet("Ledger siswa");
  EXPECT_EQ(cell(l, 6, 0), "NO UJIAN");
  EXPECT_EQ(cell(l, 8, 0), s->p1.NoUjian);
  // The ledger puts the final mark and the maximum in one cell, the same 80 and 100 that layout 1
  // has in D10 and E10.
  EXPECT_EQ(cell(l, 8, 5), "80/100");
  const auto& k = books.at(kintamani).sheet("Ledger peserta");
  // The head of a schedule is one cell of several lines. The subject line stays, with nothing
  // after the colon, when there is no subject to show.
  EXPECT_EQ(cell(k, 7, 2), "Jadwal:" + s->j.Alias + "\nBanksoal:" + s->a.KodeBanksoal + "\nMatpel:\n");
  EXPECT_EQ(cell(k, 9, 2), "20/100");
}

}  // namespace
