// Item analysis: the figures of every fixture with the exact stored option analysis, the
// replacement of a bank's rows (again, after a failure, twice at once) and the route.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/statistics_fixture.hpp"
#include "service/soal_summary_service.hpp"

namespace {

using namespace cbt;
using namespace cbt::stattest;

// The analysis text with the option ids of one question: {A} .. {D} become prefix + "a" .. "d".
std::string with_ids(std::string tpl, const std::string& prefix) {
  // A mark is a letter with its braces, so the braces of the JSON itself stay as they are: with
  // prefix "opt-", {B} becomes opt-b. The search starts again from the front after each
  // replacement, which ends only because the inserted id does not contain the mark; keep such
  // marks out of prefixes.
  for (const char* letter : {"A", "B", "C", "D"}) {
    const std::string mark = std::string("{") + letter + "}";
    const std::string id = prefix + static_cast<char>(letter[0] - 'A' + 'a');
    for (auto p = tpl.find(mark); p != std::string::npos; p = tpl.find(mark)) tpl.replace(p, mark.size(), id);
  }
  return tpl;
}

// A repository that forwards to the real one and fails or stalls where a test asks.
class FlakySummaries : public domain::SoalSummaryRepository {
 public:
  explicit FlakySummaries(std::shared_ptr<domain::SoalSummaryRepository> real) : real_(std::move(real)) {}
  // Read by the two transactional methods below; DeleteByBanksoalId and SaveAll forward whatever
  // the flags say.
  bool fail_delete = false, fail_save = false;
  std::chrono::milliseconds stall{0};  // after the deletion, before the insertion

  void DeleteByBanksoalId(const Context& c, const std::string& b) override { real_->DeleteByBanksoalId(c, b); }
  std::vector<domain::SoalSummary> FindByBanksoalId(const Context& c, const std::string& b) override {
    return real_->FindByBanksoalId(c, b);
  }
  std::vector<domain::SoalSummary01> GetSummary01(const Context& c, const std::string& b) override {
    return real_->GetSummary01(c, b);
  }
  void SaveAll(const Context& c, const std::vector<domain::SoalSummary>& r) override { real_->SaveAll(c, r); }
  std::vector<domain::ResultScore> FindResultScores(const Context& c, const std::string& b) override {
    return real_->FindResultScores(c, b);
  }
  std::vector<domain::CorrectAnswer> FindCorrectAnswers(const Context& c, const std::string& b) override {
    return real_->FindCorrectAnswers(c, b);
  }
  std::vector<domain::ChosenOption> CountChosenOptions(const Context& c, const std::string& b,
                                                       const std::vector<std::string>& ids) override {
    return real_->CountChosenOptions(c, b, ids);
  }
  // Forwarded unchanged, so a generation that locks the bank through this class takes the real
  // lock.
  void LockBanksoalTx(const Context& c, domain::Tx& tx, const std::string& b) override { real_->LockBanksoalTx(c, tx, b); }
  void DeleteByBanksoalIdTx(const Context& c, domain::Tx& tx, const std::string& b) override {
    // Thrown before forwarding, so nothing has been deleted yet.
    if (fail_delete) throw domain::Failure("delete refused");
    real_->DeleteByBanksoalIdTx(c, tx, b);
    // The sleep happens while the caller's transaction is still open, which widens the gap between
    // removing the old rows and writing the new ones.
    if (stall.count()) std::this_thread::sleep_for(stall);
  }
  void SaveAllTx(const Context& c, domain::Tx& tx, const std::vector<domain::SoalSummary>& r) override {
    // A deletion made earlier in the same transaction has already run at this point, so the old
    // rows survive only if that transaction is rolled back.
    if (fail_save) throw domain::Failure("insert refused");
    real_->SaveAllTx(c, tx, r);
  }

 private:
  std::shared_ptr<domain::SoalSummaryRepository> real_;
};

class ItemAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<StatsServer>();
  }
  // Keyed by question id: if a question had two rows, the later would overwrite the earlier and
  // the size would not show it. Tests that care about duplicates count in SQL instead.
  std::map<std::string, domain::SoalSummary> stored(const std::string& bankId) {
    std::map<std::string, domain::SoalSummary> out;
    for (auto& r : s->repo.SoalSummaryRepository->FindByBanksoalId(Context::background(), bankId)) out[r.SoalId] = r;
    return out;
  }
  void generate(const std::string& bankId) { s->svc.SoalSummaryService->Generate(Context::background(), bankId); }

  // n participants with one result each, the best first (check_point 100, 99, ...).
  std::vector<std::string> participants(const std::string& bankId, int n) {
    // The index is also the rank. With n = 40, p[0] has 100 and p[39] has 61, so p[0] to p[9] are
    // the ten best and p[30] to p[39] the ten weakest, with no ties.
    std::vector<std::string> p;
    for (int i = 0; i < n; ++i) {
      p.push_back(util::NewUUID());
      s->result(bankId, p.back(), 100.0 - i);
    }
    return p;
  }
  // A single-choice question with options prefix+"a" (the key) .. prefix+"d"; chosen[i] is the
  // letter participant i chose ('-': no row, '0': an unanswered row).
  std::string single_choice(const std::string& bankId, const std::vector<std::string>& p, const std::string& chosen,
                            std::string& prefix) {
    const std::string q = s->soal(bankId, 1);
    // A new prefix for each question keeps its option ids apart from those of other questions. It
    // goes back through the reference because the expected analysis text has to name these ids.
    prefix = dbtest::uniq("opt") + "-";
    for (char c : std::string("abcd")) s->option(q, prefix + c, c == 'a');
    std::vector<Answer> rows;
    // The loop follows chosen, not p: a string of 25 letters for 40 participants leaves the last
    // 15 without a row, just as '-' would. It must not be longer than p, since p[i] is not
    // range-checked.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (chosen[i] == '-') continue;
      if (chosen[i] == '0') {
        rows.push_back({q, p[i], "", false, false, 0});
        continue;
      }
      // The key earns 1 point and any other letter 0, so the average point equals the share of
      // correct rows, for example 10 of 20 gives 0.5.
      const bool key = chosen[i] == 'a';
      rows.push_back({q, p[i], prefix + chosen[i], true, key, key ? 1.0 : 0.0});
    }
    s->answers(bankId, rows);
    return q;
  }
  std::unique_ptr<StatsServer> s;
};

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// One expected row. An unanswered row counts in done and in wrong as well as in voids, so correct
// + wrong = done: 19 answers and 21 voids give done 40, correct 19, wrong 21.
struct Expected {
  std::string name;
  std::string soal;
  std::int64_t done, voids, correct, wrong;
  double avg, highest, lowest, d;
  std::string distractor;  // "" = NULL
};

void expect_row(const std::map<std::string, domain::SoalSummary>& rows, const Expected& e) {
  SCOPED_TRACE(e.name);
  auto it = rows.find(e.soal);
  // ASSERT leaves this helper, not the calling test, so the remaining rows of a table are still
  // compared.
  ASSERT_NE(it, rows.end());
  const auto& r = it->second;
  EXPECT_EQ(r.TotalDone, e.done);
  EXPECT_EQ(r.TotalVoid, e.voids);
  EXPECT_EQ(r.TotalCorrect, e.correct);
  EXPECT_EQ(r.TotalWrong, e.wrong);
  // The average is a rounded quotient and needs a tolerance; the highest and lowest points are
  // stored inputs and are compared exactly.
  EXPECT_NEAR(r.AvgPoint, e.avg, 1e-12);
  EXPECT_EQ(r.HighestPoint, e.highest);
  EXPECT_EQ(r.LowestPoint, e.lowest);
  EXPECT_DOUBLE_EQ(r.Discrimination, e.d);
  EXPECT_FALSE(r.Addons.valid);
  EXPECT_TRUE(r.CreatedAt.valid);
  // Validity is compared first, so a NULL where text is expected fails, and so does text where
  // NULL is expected. The text must then match exactly, including key order and number format.
  EXPECT_EQ(r.Distractor.valid, !e.distractor.empty());
  if (!e.distractor.empty()) {
    EXPECT_EQ(r.Distractor.value, e.distractor);
  }
}

// Forty participants, one result each: discrimination over the 10 best and the 10 weakest, and
// the option analysis of single-choice questions at and around its thresholds.
TEST_F(ItemAnalysis, FortyResultsEveryFixture) {
  const std::string bank = s->bank();
  const auto p = participants(bank, 40);

  // 8 of the best 10 and 3 of the weakest 10 correct.
  const std::string qd = s->soal(bank, 6);
  std::vector<Answer> rows;
  for (int i = 0; i < 40; ++i) {
    // Ranks 0 to 7 and 30 to 32 are correct: 8/10 in the upper group less 3/10 in the lower gives
    // D = 0.5. The middle ranks do not enter D, while the average covers all 40 rows: 11/40 =
    // 0.275.
    const bool ok = i < 8 || (i >= 30 && i < 33);
    rows.push_back({qd, p[i], "x", true, ok, ok ? 1.0 : 0.0});
  }
  s->answers(bank, rows);

  std::string p19, p20, pu, pc, pn, pk, pnone;
  // There are 40 rows but 19 chosen options, one short of the 20 that the analysis needs:
  // unanswered rows do not help to reach the threshold.
  const auto q19 = single_choice(bank, p, repeat('a', 19) + repeat('0', 21), p19);
  // 10 + 5 + 4 + 1 = 20 choices, exactly enough. Participants 20 to 39 have no row, and in the
  // lower group that counts as not correct, so D is 1 - 0.
  const auto q20 = single_choice(bank, p, repeat('a', 10) + repeat('b', 5) + repeat('c', 4) + "d", p20);
  std::string spread;
  // The letters rotate, so the key falls on ranks 0, 4 and 8 of the upper group and on 32 and 36
  // of the lower: D = 3/10 - 2/10.
  for (int i = 0; i < 40; ++i) spread += "abcd"[i % 4];
  const auto qu = single_choice(bank, p, spread, pu);
  // Option c gets 2 of 40, exactly 5 per cent, and must not be listed as non-functional. Option b
  // with 75 per cent against 20 for the key makes the question confusing.
  const auto qc = single_choice(bank, p, repeat('a', 8) + repeat('b', 30) + repeat('c', 2), pc);
  // Option c gets 1 of 40, which is 2.5 per cent and under the limit, so it is listed in
  // non_functional_opts.
  const auto qn = single_choice(bank, p, repeat('a', 30) + repeat('b', 9) + "c", pn);
  // Options b, c and d are never chosen, so they are missing from the counts and are not reported
  // as non-functional either; the dominant distractor is an empty string.
  const auto qk = single_choice(bank, p, repeat('a', 25), pk);
  const auto qnone = single_choice(bank, p, "", pnone);

  generate(bank);
  const auto got = stored(bank);
  // Eight questions were created, and the one without answer rows leaves seven.
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(got.count(qnone), 0u) << "a question nobody answered has no row";

  const std::vector<Expected> table{
      {"8 of the best, 3 of the weakest", qd, 40, 0, 11, 29, 0.275, 1, 0, 0.5, ""},
      {"19 answers: below the threshold", q19, 40, 21, 19, 21, 19.0 / 40, 1, 0, 1, ""},
      {"20 answers: analysed", q20, 20, 0, 10, 10, 0.5, 1, 0, 1,
       with_ids(R"({"pilihan_count":{"{A}":10,"{B}":5,"{C}":4,"{D}":1},"persentase":{"{A}":50,"{B}":25,"{C}":20,)"
                R"("{D}":5},"dominant_distractor":"{B}","is_confusing":false,"persen_d":25,"persen_benar":50,)"
                R"("non_functional_opts":null,"jumlah_nfd":0,"is_low_plausibility":false,"is_random_pattern":false,)"
                R"("max_dev_from_uniform":25,"expected_uniform":25})",
                p20)},
      {"10/10/10/10", qu, 40, 0, 10, 30, 0.25, 1, 0, 3.0 / 10 - 2.0 / 10,
       with_ids(R"({"pilihan_count":{"{A}":10,"{B}":10,"{C}":10,"{D}":10},"persentase":{"{A}":25,"{B}":25,)"
                R"("{C}":25,"{D}":25},"dominant_distractor":"{B}","is_confusing":false,"persen_d":25,)"
                R"("persen_benar":25,"non_functional_opts":null,"jumlah_nfd":0,"is_low_plausibility":false,)"
                R"("is_random_pattern":true,"max_dev_from_uniform":0,"expected_uniform":25})",
                pu)},
      {"20/75/5 per cent", qc, 40, 0, 8, 32, 0.2, 1, 0, 0.8,
       with_ids(R"({"pilihan_count":{"{A}":8,"{B}":30,"{C}":2},"persentase":{"{A}":20,"{B}":75,"{C}":5},)"
                R"("dominant_distractor":"{B}","is_confusing":true,"persen_d":75,"persen_benar":20,)"
                R"("non_functional_opts":null,"jumlah_nfd":0,"is_low_plausibility":false,"is_random_pattern":false,)"
                R"("max_dev_from_uniform":50,"expected_uniform":25})",
                pc)},
      {"a distractor below 5 per cent", qn, 40, 0, 30, 10, 0.75, 1, 0, 1,
       with_ids(R"({"pilihan_count":{"{A}":30,"{B}":9,"{C}":1},"persentase":{"{A}":75,"{B}":22.5,"{C}":2.5},)"
                R"("dominant_distractor":"{B}","is_confusing":false,"persen_d":22.5,"persen_benar":75,)"
                R"("non_functional_opts":["{C}"],"jumlah_nfd":1,"is_low_plausibility":true,)"
                R"("is_random_pattern":false,"max_dev_from_uniform":50,"expected_uniform":25})",
                pn)},
      {"the key alone", qk, 25, 0, 25, 0, 1, 1, 1, 1,
       with_ids(R"({"pilihan_count":{"{A}":25},"persentase":{"{A}":100},"dominant_distractor":"",)"
                R"("is_confusing":false,"persen_d":0,"persen_benar":100,"non_functional_opts":null,"jumlah_nfd":0,)"
                R"("is_low_plausibility":false,"is_random_pattern":false,"max_dev_from_uniform":75,)"
                R"("expected_uniform":25})",
                pk)},
  };
  for (const auto& e : table) expect_row(got, e);
  // This is the sample standard deviation, with divisor n - 1: the square root of 0.275 * 0.725 *
  // 40/39. Dividing by n would give about 0.4465.
  EXPECT_NEAR(got.at(qd).DsPoint, 0.4522025867763026, 1e-12);
  // Every stored point of this question is 1, so there is no spread.
  EXPECT_EQ(got.at(qk).DsPoint, 0);
}

// Below 30 results nothing is compared: every D is 0, the other figures still come.
TEST_F(ItemAnalysis, TwentyNineResultsGiveNoDiscrimination) {
  const std::string bank = s->bank();
  const auto p = participants(bank, 29);
  const std::string q = s->soal(bank, 2);
  std::vector<Answer> rows;
  // The ten best are correct and the others wrong, so comparing groups would give a D above 0; the
  // expected 0 shows that the minimum of 30 results holds. The average is (20 + 9.5) / 29.
  for (int i = 0; i < 29; ++i) rows.push_back({q, p[i], "esai", true, i < 10, i < 10 ? 2.0 : 0.5});
  s->answers(bank, rows);
  generate(bank);
  expect_row(stored(bank), {"29 results", q, 29, 0, 10, 19, (10 * 2.0 + 19 * 0.5) / 29, 2, 0.5, 0, ""});
}

// A participant with two results among the ten best is one member of the upper group; the
// divisor stays 10.
TEST_F(ItemAnalysis, TwoResultsOfOneParticipantCountOnce) {
  const std::string bank = s->bank();
  const std::string twice = util::NewUUID();
  // The scores 100 and 99 take the first two ranks, and the 38 others follow from 98 down to 61:
  // 40 results from 39 participants.
  s->result(bank, twice, 100);
  s->result(bank, twice, 99);
  std::vector<std::string> p;
  for (int i = 0; i < 38; ++i) {
    p.push_back(util::NewUUID());
    s->result(bank, p.back(), 98.0 - i);
  }
  const std::string q = s->soal(bank, 6);
  // Both rows are correct and both count in the totals, giving 2 + 38 = 40 done and 2 + 8 = 10
  // correct. For D the upper group has nine distinct members, all correct, and 9/10 - 0 = 0.9.
  std::vector<Answer> rows{{q, twice, "x", true, true, 1, "j1"}, {q, twice, "x", true, true, 1, "j2"}};
  for (int i = 0; i < 38; ++i) rows.push_back({q, p[i], "x", true, i < 8, i < 8 ? 1.0 : 0.0});
  s->answers(bank, rows);
  generate(bank);
  expect_row(stored(bank), {"twice among the best", q, 40, 0, 10, 30, 0.25, 1, 0, 0.9, ""});
}

// A second generation stores the same figures under new ids; an id naming no bank is no failure.
TEST_F(ItemAnalysis, RegenerationReplacesTheRows) {
  const std::string bank = s->bank();
  const auto p = participants(bank, 30);
  std::string prefix;
  const auto q = single_choice(bank, p, repeat('a', 20) + repeat('b', 10), prefix);
  const std::string other = s->soal(bank, 2);
  // A single essay answer gives the bank a second row, one that must stay without option analysis.
  s->answers(bank, {{other, p[0], "esai", true, false, 0.5}});
  generate(bank);
  const auto first = stored(bank);
  generate(bank);
  const auto second = stored(bank);
  // The sizes are asserted before the loop because at() throws on a missing question.
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(first.size(), 2u);
  for (const auto& id : {q, other}) {
    const auto &a = first.at(id), &b = second.at(id);
    EXPECT_NE(a.Id, b.Id);
    EXPECT_EQ(a.TotalDone, b.TotalDone);
    EXPECT_EQ(a.TotalCorrect, b.TotalCorrect);
    EXPECT_EQ(a.AvgPoint, b.AvgPoint);
    EXPECT_EQ(a.DsPoint, b.DsPoint);
    EXPECT_EQ(a.Discrimination, b.Discrimination);
    EXPECT_EQ(a.Distractor, b.Distractor);
    EXPECT_GT(b.CreatedAt.value, a.CreatedAt.value);
  }
  EXPECT_FALSE(second.at(other).Distractor.valid) << "other types have no option analysis";
  // Counted in the table itself, as the map from stored() would hide a row left over from the
  // first generation.
  EXPECT_EQ(s->sql("SELECT count(*) FROM soal_summaries WHERE banksoal_id = " + sql_text(bank)), "2");

  const std::string nothing = s->bank_id_only();
  EXPECT_NO_THROW(generate(nothing));
  EXPECT_TRUE(stored(nothing).empty());
}

// A deletion or an insertion that fails leaves the previous rows as they were.
TEST_F(ItemAnalysis, FailedReplacementKeepsTheOldRows) {
  const std::string bank = s->bank();
  const auto p = participants(bank, 3);
  const std::string q = s->soal(bank, 6);
  s->answers(bank, {{q, p[0], "x", true, true, 1}, {q, p[1], "x", true, false, 0}});
  generate(bank);
  const auto before = stored(bank);
  ASSERT_EQ(before.size(), 1u);
  // Added after the first generation, so a replacement that got through would store a TotalDone of
  // 3; the 2 expected below identifies the old row.
  s->answers(bank, {{q, p[2], "x", true, true, 1}});

  for (const bool failDelete : {true, false}) {
    SCOPED_TRACE(failDelete ? "delete fails" : "insert fails");
    auto flaky = std::make_shared<FlakySummaries>(s->repo.SoalSummaryRepository);
    flaky->fail_delete = failDelete;
    flaky->fail_save = !failDelete;
    // The failing repository goes into a copy of the set, so stored() keeps reading through the
    // real one in s->repo.
    auto repo = s->repo;
    repo.SoalSummaryRepository = flaky;
    auto svc = service::NewSoalSummaryService(repo);
    dbtest::LogCapture log;
    EXPECT_THROW(svc->Generate(Context::background(), bank), domain::Failure);
    const auto after = stored(bank);
    ASSERT_EQ(after.size(), 1u);
    // Each generation gives its rows new ids, so an equal id shows that the old row was kept and
    // not written again.
    EXPECT_EQ(after.at(q).Id, before.at(q).Id);
    EXPECT_EQ(after.at(q).TotalDone, 2);
    // This code is expected in the log after either failure; the second one is looked for only
    // when the deletion fails.
    EXPECT_NE(log.text().find("201217-1-507023"), std::string::npos);
    if (failDelete) {
      EXPECT_NE(log.text().find("JKN3"), std::string::npos);
    }
  }
}

// Two generations of one bank at once wait for each other: the bank ends with one set of rows.
TEST_F(ItemAnalysis, SimultaneousGenerationsLeaveOneSet) {
  const std::string bank = s->bank();
  const auto p = participants(bank, 2);
  std::vector<Answer> rows;
  // Three questions with two answers each, so one complete set is three rows.
  for (int k = 0; k < 3; ++k) {
    const std::string q = s->soal(bank, 6);
    for (const auto& who : p) rows.push_back({q, who, "x", true, k == 0, k == 0 ? 1.0 : 0.0});
  }
  s->answers(bank, rows);
  auto flaky = std::make_shared<FlakySummaries>(s->repo.SoalSummaryRepository);
  // Each run pauses between deleting and inserting, long enough for the others to reach the same
  // bank. Without waiting, runs could each delete before any had inserted and then each add a set,
  // up to nine rows for three questions.
  flaky->stall = std::chrono::milliseconds(150);
  auto repo = s->repo;
  repo.SoalSummaryRepository = flaky;
  auto svc = service::NewSoalSummaryService(repo);
  std::vector<std::thread> runs;
  // The threads use svc and bank by reference, so they must be joined before either goes out of
  // scope.
  for (int i = 0; i < 3; ++i) runs.emplace_back([&] { svc->Generate(Context::background(), bank); });
  for (auto& t : runs) t.join();
  // Equal numbers mean one row per question; a duplicated set would raise the first number and
  // leave the second at 3.
  EXPECT_EQ(s->sql("SELECT count(*), count(DISTINCT soal_id) FROM soal_summaries WHERE banksoal_id = " +
                   sql_text(bank)),
            "3|3");
}

// Any signed-in administrator may generate (no permission code); without a login: 401.
TEST_F(ItemAnalysis, RouteNeedsALoginOnly) {
  const std::string bank = s->bank();
  const auto p = participants(bank, 1);
  const std::string q = s->soal(bank, 6);
  s->answers(bank, {{q, p[0], "x", true, true, 1}});
  const auto who = s->admin({});
  auto r = s->as(who, "POST", "/api/v1/soal-summary/" + bank);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(code_of(*r), "00");
  EXPECT_EQ(message_of(*r), "success");
  // On success the data field is an empty string, not null or an object.
  EXPECT_EQ(data_of(*r), boost::json::value(""));
  // The rows are already there when the response arrives, so the route generates before it
  // answers.
  EXPECT_EQ(stored(bank).size(), 1u);
  auto anon = s->call("POST", "/api/v1/soal-summary/" + bank);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

}  // namespace
