// The participants' ledger: the score text, the list with its event filter and sub-groups, and
// both workbook layouts, also when no participant has a result.
#include <gtest/gtest.h>

#include <set>

#include "app/hasil_ujian_fixture.hpp"
#include "collection/ledger_excel.hpp"

namespace {

using namespace cbt;
using namespace cbt::resultstest;
using test::xlsx::Cell;

// Automatic and manual points are added before rounding: 80 + 7.5 = 87.5 gives 88. Halves go to
// the even neighbour, so 6.5 gives 6 and 2.5 gives 2, while 7.5 gives 8 and 99.5 gives 100. Two is
// the least width, not a limit: "100/100" is not cut, and the sign of -1 fills one of the two
// places. A maximum of 0 is printed as it is, since nothing is divided.
TEST(LedgerScoreText, TwoWholeNumbersPaddedToTwo) {
  struct Case {
    double autoPoint, manual, max;
    const char* text;
  };
  for (auto c : {Case{7.5, 0, 100, " 8/100"}, Case{45, 0, 60, "45/60"}, Case{80, 7.5, 100, "88/100"},
                 Case{6.5, 0, 10, " 6/10"}, Case{0.5, 0, 1, " 0/ 1"}, Case{2.5, 0, 0, " 2/ 0"},
                 Case{99.5, 0, 100, "100/100"}, Case{0, 0, 0, " 0/ 0"}, Case{-1, 0, 5, "-1/ 5"}}) {
    EXPECT_EQ(collection::ledger::ScoreText(c.autoPoint, c.manual, c.max), c.text)
        << c.autoPoint << "+" << c.manual << "/" << c.max;
  }
}

class Ledger : public ::testing::Test {
 protected:
  // The order matters: the small schedule is built in the world, and j2 and its results reuse the
  // banks and participant 1 from that schedule.
  void SetUp() override {
    CBT_REQUIRE_DB();
    w = std::make_unique<ResultsWorld>();
    s = std::make_unique<SmallSchedule>(*w);
    // A later schedule with both banks for participant 1: three results for him.
    j2 = w->schedule(" kedua", s->a.Id);
    w->result(j2, s->a, s->p1, {}, 45, 60);
    // The half point makes the workbook tests cover rounding too: 6.5 of 10 must appear as "
    // 6/10".
    w->result(j2, s->b, s->p1, {}, 6.5, 10);
    mp = w->matpel("Matematika");
    // Bank b alone gets a subject here. Bank a stays without one, which is why its column heads
    // are expected to end in an empty "Matpel:" line.
    w->one("UPDATE banksoals SET matpel_id = " + sql_text(mp) + " WHERE id = " + sql_text(s->b.Id));
  }
  // Filters by department only. With group and event left unset, the workbook heads must read
  // "Semua group" and "Semua event".
  dto::QueryPeserta ipa() const {
    dto::QueryPeserta q;
    q.JurusanId = {s->ipa};
    return q;
  }
  // Members are destroyed in reverse order, so the schedule goes before the world it was built
  // from.
  std::unique_ptr<ResultsWorld> w;
  std::unique_ptr<SmallSchedule> s;
  domain::Jadwal j2;
  std::string mp;
};

TEST_F(Ledger, ListsEveryResultOfEachParticipant) {
  const auto page = w->ledger->Index(ResultsWorld::ctx(), ipa());
  // The total counts participants, not results: participant 1 has three results and still adds
  // one.
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Data.size(), 3u);
  const dto::LedgerPesertaData* p1 = nullptr;
  for (const auto& d : page.Data)
    if (d.Peserta.Id == s->p1.Id) p1 = &d;
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->Peserta.NoUjian, s->p1.NoUjian);
  ASSERT_EQ(p1->Results.size(), 3u);
  // Without this flag the loop would pass without checking anything if no result of bank b were
  // listed.
  bool sawB = false;
  for (const auto& r : p1->Results) {
    if (r.BanksoalId != s->b.Id) continue;
    sawB = true;
    EXPECT_EQ(r.JadwalAlias, j2.Alias);
    EXPECT_EQ(r.BanksoalCode, s->b.KodeBanksoal);
    EXPECT_EQ(r.MatpelName, "Matematika");
    EXPECT_EQ(r.MatpelCode, w->prefix + "-MP");
  }
  EXPECT_TRUE(sawB);

  // Only the schedules of the event; participants without such results keep "results": [].
  const auto ev = w->repo.EventRepository;
  domain::Event e{util::NewUUID(), w->prefix + "-event", NullTime(Time{timeutil::now_us()}), {}};
  ev->Save(ResultsWorld::ctx(), e);
  // The event is put on j2 alone, so participant 1 drops from three results to two and the other
  // participants to none.
  w->one("UPDATE jadwals SET event_id = " + sql_text(e.Id) + " WHERE id = " + sql_text(j2.Id));
  auto q = ipa();
  q.EventId = e.Id;
  const auto byEvent = w->ledger->Index(ResultsWorld::ctx(), q);
  ASSERT_EQ(byEvent.Data.size(), 3u);
  for (const auto& d : byEvent.Data) {
    // Comparing the JSON text tells an empty array from null, which a size check could not do.
    if (d.Peserta.Id == s->p1.Id) EXPECT_EQ(d.Results.size(), 2u);
    else EXPECT_EQ(json::to_json(d.Results), "[]");
  }
  // A group and its direct sub-group.
  const auto g = w->group("Kelas");
  const auto sub = w->group("Sub", g.Id);
  // Participant 1 sits in the parent and participant 4 in the child, so a total of 2 for the
  // parent proves that the sub-group was followed.
  w->member(g.Id, s->p1.Id);
  w->member(sub.Id, s->p4.Id);
  dto::QueryPeserta gq;
  gq.GroupId = {g.Id};
  const auto grouped = w->ledger->Index(ResultsWorld::ctx(), gq);
  EXPECT_EQ(grouped.Total, 2);
}

// A participant in a group and in its sub-group is one entry and counts once; "to" is the
// number of the page's last row.
TEST_F(Ledger, PageCountsEachParticipantOnceAndEndsAtItsLastRow) {
  const auto g = w->group("Kelas");
  const auto sub = w->group("Sub", g.Id);
  w->member(g.Id, s->p1.Id);
  w->member(sub.Id, s->p1.Id);
  w->member(sub.Id, s->p4.Id);
  // Three memberships make two participants. With one row per page, page 2 runs from 2 to 2. Page
  // 3 lies past the end: "from" is still (3 - 1) * 1 + 1 = 3, "to" stays at the total of 2, and
  // there are no rows.
  struct Case {
    std::int64_t page, perPage, from, to, lastPage;
    std::size_t rows;
  } cases[] = {{1, 35, 1, 2, 1, 2}, {1, 1, 1, 1, 2, 1}, {2, 1, 2, 2, 2, 1}, {3, 1, 3, 2, 2, 0}};
  for (const auto& c : cases) {
    dto::QueryPeserta q;
    q.GroupId = {g.Id};
    q.Page = c.page;
    q.PerPage = c.perPage;
    const auto page = w->ledger->Index(ResultsWorld::ctx(), q);
    EXPECT_EQ(page.Total, 2) << c.page << "/" << c.perPage;
    EXPECT_EQ(page.LastPage, c.lastPage) << c.page << "/" << c.perPage;
    EXPECT_EQ(page.From, c.from) << c.page << "/" << c.perPage;
    EXPECT_EQ(page.To, c.to) << c.page << "/" << c.perPage;
    EXPECT_EQ(page.Data.size(), c.rows) << c.page << "/" << c.perPage;
  }
}

TEST_F(Ledger, PerResultWorkbookMergesEachParticipant) {
  w->person("9", s->ipa);  // no result: no row
  // The layout code is case-sensitive: "Kintamani" gets this per-result layout, just as an empty
  // code does, and lower-case "kintamani" gets the one with a column per schedule and bank.
  const auto wb = w->book(w->ledger->Excel(ResultsWorld::ctx(), "Kintamani", ipa()));
  ASSERT_EQ(wb.names(), (std::vector<std::string>{"Ledger siswa"}));
  const auto& sh = wb.sheet("Ledger siswa");
  EXPECT_EQ(sh.text("A2"), "Jurusan");
  EXPECT_EQ(sh.text("B2"), "IPA");
  EXPECT_EQ(sh.text("B3"), "Semua group");
  EXPECT_EQ(sh.text("B4"), "Semua event");
  EXPECT_TRUE(sh.at("B4").border);
  EXPECT_TRUE(sh.merged("A7:A8"));
  EXPECT_TRUE(sh.merged("B7:B8"));
  // One heading spans the five result columns, C to G, whose own heads stand in row 8.
  EXPECT_TRUE(sh.merged("C7:G7"));
  EXPECT_EQ(sh.text("C7"), "HASIL");
  EXPECT_EQ(sh.text("G8"), "NILAI AKHIR");
  EXPECT_EQ(sh.at("G8").fill, 0xFFFDD0u);
  EXPECT_DOUBLE_EQ(sh.width("A"), 31);
  EXPECT_DOUBLE_EQ(sh.width("C"), 41);
  EXPECT_DOUBLE_EQ(sh.width("G"), 21);
  // Ordered by exam number: participant 1 with three results first.
  EXPECT_EQ(sh.text("A9"), s->p1.NoUjian);
  EXPECT_TRUE(sh.merged("A9:A11"));
  EXPECT_TRUE(sh.merged("B9:B11"));
  EXPECT_EQ(sh.text("B9"), "Siswa 1");
  // A set, because the order of one participant's three rows is not part of the contract.
  std::set<std::string> scores;
  for (const char* r : {"9", "10", "11"}) {
    scores.insert(sh.text(std::string("F") + r));
    // The final mark must be a numeric cell, so that a spreadsheet can calculate with it; the
    // score beside it is text.
    EXPECT_EQ(sh.at(std::string("G") + r).type, Cell::Type::Number);
  }
  EXPECT_EQ(scores, (std::set<std::string>{"80/100", "45/60", " 6/10"}));
  EXPECT_EQ(sh.text("A12"), s->p2.NoUjian);
  EXPECT_EQ(sh.text("F12"), "20/100");
  EXPECT_EQ(sh.text("A13"), s->p3.NoUjian);
  // Two head rows end at row 8, then come 3 + 1 + 1 result rows: 8 + 5 = 13. The participant
  // without a result would have made it 14.
  EXPECT_EQ(sh.last_row(), 13);
}

TEST_F(Ledger, PerParticipantWorkbookHasOneColumnPerScheduleAndBank) {
  const auto wb = w->book(w->ledger->Excel(ResultsWorld::ctx(), "kintamani", ipa()));
  ASSERT_EQ(wb.names(), (std::vector<std::string>{"Ledger peserta"}));
  const auto& sh = wb.sheet("Ledger peserta");
  // The first schedule's column first; the second schedule's two banks after it in either order.
  EXPECT_EQ(sh.text("C8"), "Jadwal:" + s->j.Alias + "\nBanksoal:" + s->a.KodeBanksoal + "\nMatpel:\n");
  // Both columns belong to j2, so they are compared as a set. The empty and the filled subject
  // line also show which bank each head describes.
  std::set<std::string> later{sh.text("D8"), sh.text("E8")};
  EXPECT_EQ(later, (std::set<std::string>{"Jadwal:" + j2.Alias + "\nBanksoal:" + s->a.KodeBanksoal + "\nMatpel:\n",
                                          "Jadwal:" + j2.Alias + "\nBanksoal:" + s->b.KodeBanksoal +
                                              "\nMatpel:Matematika\n"}));
  EXPECT_TRUE(sh.at("C8").wrap);
  EXPECT_EQ(sh.at("E8").fill, 0xFFFDD0u);
  EXPECT_DOUBLE_EQ(sh.height(8), 57);
  EXPECT_DOUBLE_EQ(sh.width("E"), 25);
  EXPECT_TRUE(sh.merged("C7:E7"));
  EXPECT_EQ(sh.text("C7"), "HASIL");
  EXPECT_EQ(sh.text("A9"), s->p1.NoUjian);
  EXPECT_EQ(sh.text("C9"), "80/100");
  EXPECT_EQ(sh.text("A10"), s->p2.NoUjian);
  EXPECT_EQ(sh.text("C10"), "20/100");
  EXPECT_EQ(sh.text("D10"), "-");  // no result of that pair
  EXPECT_TRUE(sh.at("E10").border);
  // One row per participant here: 8 + 3 = 11, however many results each one has.
  EXPECT_EQ(sh.last_row(), 11);
}

TEST_F(Ledger, WithoutAnyResultBothLayoutsKeepTheirHeads) {
  const std::string none = w->jurusan("Bahasa");
  w->person("8", none);
  dto::QueryPeserta q;
  q.JurusanId = {none};
  // The empty code selects the per-result layout, so the loop covers both.
  for (const char* code : {"", "kintamani"}) {
    const auto wb = w->book(w->ledger->Excel(ResultsWorld::ctx(), code, q));
    const auto& sh = wb.sheets.at(0);
    EXPECT_EQ(sh.text("B2"), "Bahasa") << code;
    EXPECT_EQ(sh.text("A7"), "NO UJIAN") << code;
    EXPECT_EQ(sh.text("B7"), "NAMA") << code;
    EXPECT_TRUE(sh.merged("B7:B8")) << code;
    // The test on *code is true for the non-empty code. That layout puts only pair heads in row 8
    // and here has no pairs, so its last row is 7 although A7 and B7 are merged down to row 8.
    EXPECT_EQ(sh.last_row(), *code ? 7 : 8) << code;  // the per-result heads fill row 8
  }
  // Plain auto copies the sheet, so k does not depend on how long the workbook lives.
  const auto k = w->book(w->ledger->Excel(ResultsWorld::ctx(), "kintamani", q)).sheets.at(0);
  EXPECT_EQ(k.merges, (std::vector<std::string>{"A7:A8", "B7:B8"}));  // no pair heads
  EXPECT_EQ(k.at("C7").type, Cell::Type::Blank);
}

}  // namespace
