// The results service: the page and its statement count, one result with its paper, and the
// regeneration of a schedule (one transaction per result, corrections dropped, times kept).
#include <gtest/gtest.h>

#include "app/hasil_ujian_fixture.hpp"
#include "component/db.hpp"
#include "domain/check_answer.hpp"

namespace {

using namespace cbt;
using namespace cbt::resultstest;

// gtest builds a new fixture object for each test, so each one gets its own world, whose
// destructor clears the rows before the next test begins.
class ResultsService : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    w = std::make_unique<ResultsWorld>();
  }
  std::unique_ptr<ResultsWorld> w;
};

TEST_F(ResultsService, PageOfResultsWithParticipantsAndMajors) {
  SmallSchedule s(*w);
  // Different non-zero values in a few columns show that each one arrives under its own JSON name
  // and not under a neighbour's.
  w->one("UPDATE hasil_ujians SET code15_correct = 1, code15_point = 1, code16_void = 2 WHERE peserta_id = " +
         sql_text(s.p1.Id));
  dto::QueryHasilUjian q;
  q.JadwalId = s.j.Id;
  // Three per page over four results gives two pages: p4, p3 and p2 on the first, p1 alone on the
  // second.
  q.Paging.PerPage = 3;
  // The counter belongs to this thread, so the difference covers just the Index call and not the
  // fixture's inserts. The limit would be broken by looking up participants or majors row by row.
  const auto before = component::statements_sent_by_this_thread();
  auto page = w->service->Index(ResultsWorld::ctx(), q);
  EXPECT_LE(component::statements_sent_by_this_thread() - before, 4u);
  EXPECT_EQ(page.Total, 4);
  EXPECT_EQ(page.LastPage, 2);
  ASSERT_EQ(page.Data.size(), 3u);
  // Newest first.
  EXPECT_EQ(page.Data[0].Peserta.NoUjian, s.p4.NoUjian);
  EXPECT_EQ(page.Data[0].Jurusan.Nama, "IPS");
  // The list leaves the bank empty although the result has one; Show fills it in.
  EXPECT_EQ(page.Data[0].Banksoal.Id, "");

  q.Paging.Page = 2;
  page = w->service->Index(ResultsWorld::ctx(), q);
  ASSERT_EQ(page.Data.size(), 1u);
  const std::string js = json::to_json(page.Data[0]);
  // The status is 0 although person() stored 1, so the list does not pass on the stored value.
  EXPECT_NE(js.find(R"("peserta":{"id":")" + s.p1.Id + R"(","name":"Siswa 1","no_ujian":")" + s.p1.NoUjian +
                    R"(","ava":"","status":0},"jurusan":{"id":")" + s.ipa + R"(","kode":")"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("banksoal":{"id":"","kode_banksoal":"","matpel_name":""},"check_point_max":100,"check_point":80,)"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("code15_correct":1,"code15_wrong":0,"code15_point":1,"code15_void":0,)"), std::string::npos);
  EXPECT_NE(js.find(R"("code16_void":2,"duration":"1m5s"})"), std::string::npos) << js;
  EXPECT_EQ(js.find("ujian_id"), std::string::npos);

  // Past the last page: an empty list, the real total.
  q.Paging.Page = 5;
  page = w->service->Index(ResultsWorld::ctx(), q);
  EXPECT_EQ(json::to_json(page.Data), "[]");
  // (5 - 1) x 3 + 1 = 13, and an empty page ends one before its start, at 12.
  EXPECT_EQ(page.From, 13);
  EXPECT_EQ(page.To, 12);
  EXPECT_EQ(page.Total, 4);

  // A participant who no longer exists: empty participant and major.
  w->one("DELETE FROM pesertas WHERE id = " + sql_text(s.p4.Id));
  // The result outlives its participant and must stay on the page, still first.
  q.Paging.Page = 1;
  page = w->service->Index(ResultsWorld::ctx(), q);
  EXPECT_EQ(page.Data[0].Id, page.Data[0].Scores.Id);
  EXPECT_EQ(page.Data[0].Peserta.Id, "");
  EXPECT_EQ(page.Data[0].Jurusan.Id, "");
  // The major filter joins the participants.
  q.JurusanIds = {s.ips};
  // Unfiltered, this result is listed; with the filter it needs a participant row to match the
  // major, and p4 was the only one in IPS.
  EXPECT_EQ(w->service->Index(ResultsWorld::ctx(), q).Total, 0);
}

TEST_F(ResultsService, ShowsOneResultWithItsPaper) {
  SmallSchedule s(*w);
  // SmallSchedule does not keep the result rows, so the id is looked up by participant.
  const std::string id = w->one("SELECT id FROM hasil_ujians WHERE peserta_id = " + sql_text(s.p1.Id));
  const auto d = w->service->Show(ResultsWorld::ctx(), id);
  EXPECT_EQ(d.Resume.Id, id);
  EXPECT_EQ(d.Resume.Peserta.Name, "Siswa 1");
  EXPECT_EQ(d.Resume.Jurusan.Nama, "IPA");
  EXPECT_EQ(d.Resume.Banksoal.Id, s.a.Id);
  EXPECT_EQ(d.Resume.Banksoal.KodeBanksoal, s.a.KodeBanksoal);
  // All five paper rows come back in the order they were written, including the essay that is
  // still unchecked.
  ASSERT_EQ(d.Answers.size(), 5u);
  EXPECT_EQ(d.Answers[0].SoalId, s.qa1);
  EXPECT_TRUE(d.Answers[0].IsCorrect);
  EXPECT_EQ(d.Answers[1].Jawab, "jawaban esai");
  EXPECT_FALSE(d.Answers[1].Checked);

  // Unknown id: success with the empty record.
  const auto none = w->service->Show(ResultsWorld::ctx(), util::NewUUID());
  const std::string js = json::to_json(none);
  EXPECT_EQ(js.rfind(R"({"resume":{"id":"","peserta":{"id":"")", 0), 0u) << js;
  EXPECT_NE(js.find(R"("answers":[])"), std::string::npos) << js;
}

// Real attempts closed by the exam's own closing, then corrected by hand.
class Regeneration : public ResultsService {
 protected:
  void SetUp() override {
    ResultsService::SetUp();
    // The base SetUp can return before creating the world, and that return leaves only the base
    // function, so this one has to check for itself.
    if (!w) return;
    bank = w->bank("R", {{q1, 1, {{k1, "A", true}, {util::NewUUID(), "B", false}}}, {q2, 2, {}}});
    j = w->schedule(" regenerasi", bank.Id);
    // The three attempts get different times, 600, 601 and 602 times kUs, so values swapped
    // between participants would be noticed.
    for (int i = 0; i < 3; ++i) {
      auto p = w->person("R" + std::to_string(i));
      auto su = w->attempt(p, j, (600 + i) * kUs);
      w->paper(j, bank, p, {{q1, k1, 0, false, false}, {q2, "esai", 0, false, false}});
      // The paper holds the right key but no points, so marking is left to the closing. It must
      // come before the updates below, which change the result row found by this attempt's id.
      w->helper.EvaluationHelper->FinishExam(ResultsWorld::ctx(), su.Id);
      // Hand correction of the essay: the point, the log row, the result's manual share.
      w->one("UPDATE jawaban_pesertas SET point = 5, checked = true, iscorrect = true WHERE soal_id = " + sql_text(q2) +
             " AND peserta_id = " + sql_text(p.Id));
      w->one("UPDATE hasil_ujians SET check_point_manual = 5 WHERE ujian_id = " + sql_text(su.Id));
      // The log row carries the same 5 points as the essay and the manual share, so all three
      // traces of a correction exist for regeneration to remove.
      domain::CheckAnswer log{util::NewUUID(), bank.Id, p.Id, util::NewUUID(), j.Id, "corrector", 5, {}, {}, {}};
      w->repo.CheckAnswerRepository->Save(ResultsWorld::ctx(), log);
      people.push_back(p);
      attempts.push_back(su.Id);
    }
  }
  // attempt id -> "selesai_ujian|sisa_waktu|status_ujian"
  std::string attempt_row(const std::string& id) {
    // In SQL, joining with a NULL gives NULL, so the three columns must all be set for the row to
    // be readable.
    return w->one("SELECT selesai_ujian || '|' || sisa_waktu || '|' || status_ujian FROM siswa_ujians WHERE id = " +
                  sql_text(id));
  }
  // Tests pick fields by position after split(): 0 is the id, 1 the automatic points, 2 the manual
  // points, 3 the duration.
  std::string result_row(const std::string& ujianId) {
    return w->one("SELECT id || '|' || check_point_auto || '|' || check_point_manual || '|' || duration FROM "
                  "hasil_ujians WHERE ujian_id = " + sql_text(ujianId));
  }
  std::string essay_row(const domain::Peserta& p) {
    return w->one("SELECT point || '|' || checked FROM jawaban_pesertas WHERE soal_id = " + sql_text(q2) +
                  " AND peserta_id = " + sql_text(p.Id));
  }
  std::string logs(const domain::Peserta& p) {
    return w->one("SELECT count(*) FROM check_answers WHERE jadwal_id = " + sql_text(j.Id) + " AND peserta_id = " +
                  sql_text(p.Id));
  }
  // Keeps empty fields: "a||b" gives three parts and an empty text gives one. At the last part bar
  // is npos, which substr takes as "to the end".
  static std::vector<std::string> split(const std::string& row) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      auto bar = row.find('|', start);
      out.push_back(row.substr(start, bar == std::string::npos ? bar : bar - start));
      if (bar == std::string::npos) return out;
      start = bar + 1;
    }
  }

  std::string q1 = util::NewUUID(), q2 = util::NewUUID(), k1 = util::NewUUID();
  domain::Banksoal bank;
  domain::Jadwal j;
  std::vector<domain::Peserta> people;
  std::vector<std::string> attempts;
};

TEST_F(Regeneration, DropsHandCorrectionsAndKeepsTheTimes) {
  std::vector<std::string> times, before;
  for (const auto& a : attempts) {
    times.push_back(attempt_row(a));
    before.push_back(result_row(a));
  }
  // Makes sure the manual points exist beforehand; otherwise the "0" expected afterwards would
  // prove nothing.
  ASSERT_EQ(split(before[0])[2], "5");
  w->service->Regenerate(ResultsWorld::ctx(), j.Id);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempt_row(attempts[i]), times[i]) << "end, remaining time and state stay";
    const auto was = split(before[i]), now = split(result_row(attempts[i]));
    ASSERT_EQ(now.size(), 4u);
    // The id must change because regeneration replaces the row instead of updating it, which is
    // why the rows are looked up by attempt id.
    EXPECT_NE(now[0], was[0]) << "a new result row";
    EXPECT_EQ(now[1], was[1]) << "the same automatic points";
    EXPECT_EQ(now[2], "0") << "no manual points";
    EXPECT_EQ(now[3], was[3]) << "the same duration";
    EXPECT_EQ(essay_row(people[i]), "0|false");
    EXPECT_EQ(logs(people[i]), "0");
  }
  // A schedule without results: nothing to do.
  EXPECT_NO_THROW(w->service->Regenerate(ResultsWorld::ctx(), util::NewUUID()));
}

TEST_F(Regeneration, AFailingResultKeepsItsRowAndTheAnswerSaysSo) {
  // The third attempt points at a schedule that is gone: its closing fails inside its transaction.
  w->one("UPDATE siswa_ujians SET jadwal_id = " + sql_text(util::NewUUID()) + " WHERE id = " + sql_text(attempts[2]));
  // Taken after the schedule id was changed; the result is found by attempt id, so that change
  // does not hide it.
  const std::string kept = result_row(attempts[2]);
  try {
    w->service->Regenerate(ResultsWorld::ctx(), j.Id);
    ADD_FAILURE() << "a failed regeneration reported success";
  } catch (const domain::Failure& e) {
    // The message counts failed results against all results of the schedule, here one of three.
    EXPECT_EQ(std::string(e.what()), "regenerasi hasil ujian gagal untuk 1 dari 3 hasil ujian");
  }
  // The result, the essay's 5 points and the log row are all unchanged, so dropping the
  // corrections was undone together with the failed closing.
  EXPECT_EQ(result_row(attempts[2]), kept);
  EXPECT_EQ(essay_row(people[2]), "5|true");
  EXPECT_EQ(logs(people[2]), "1");
  EXPECT_EQ(split(attempt_row(attempts[2])).back(), "3");
  // The other two results were still regenerated: one failure is reported at the end and does not
  // undo or stop the rest.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(split(result_row(attempts[i]))[2], "0");
    EXPECT_EQ(logs(people[i]), "0");
  }
}

TEST_F(Regeneration, AResultWhoseAttemptIsGoneStays) {
  w->one("DELETE FROM siswa_ujians WHERE id = " + sql_text(attempts[0]));
  const std::string kept = result_row(attempts[0]);
  // Must not throw: a result without its attempt is passed over and not counted as failed, and its
  // log row is kept too.
  w->service->Regenerate(ResultsWorld::ctx(), j.Id);
  EXPECT_EQ(result_row(attempts[0]), kept);
  EXPECT_EQ(logs(people[0]), "1");
  EXPECT_EQ(split(result_row(attempts[1]))[2], "0");
}

// The correction log's own edge cases.
TEST_F(ResultsService, CorrectionLogDeletesNothingQuietlyAndRollsBack) {
  const std::string jadwal = util::NewUUID(), peserta = util::NewUUID();
  // No row matches these new ids, and deleting nothing is not an error.
  EXPECT_NO_THROW(w->repo.CheckAnswerRepository->DeleteByJadwalAndPeserta(ResultsWorld::ctx(), jadwal, peserta));
  {
    auto tx = w->repo.DbRepository->Begin(ResultsWorld::ctx());
    w->repo.CheckAnswerRepository->SaveTx(ResultsWorld::ctx(), tx,
                                          {util::NewUUID(), "b", peserta, "jw", jadwal, "u", 2.5,
                                           NullString("alasan"), NullTime(Time{timeutil::now_us()}), {}});
    // This query runs outside the transaction, so it must not see the uncommitted row.
    EXPECT_EQ(w->one("SELECT count(*) FROM check_answers WHERE peserta_id = " + sql_text(peserta)), "0");
  }  // rolled back
  // The transaction object went out of scope without a commit, so the row must not appear
  // afterwards either.
  EXPECT_EQ(w->one("SELECT count(*) FROM check_answers WHERE peserta_id = " + sql_text(peserta)), "0");
}

}  // namespace
