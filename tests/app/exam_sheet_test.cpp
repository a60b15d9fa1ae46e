// The question sheet, answer saving and closing over the real services and the test database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "app/exam_sheet_fixture.hpp"
#include "app/lock_holder.hpp"
#include "service/hub_service.hpp"
#include "reader/pictures/image.hpp"
#include "util/strings.hpp"

#include <vips/vips.h>
#include <filesystem>
#include <functional>

namespace {

using namespace cbt;
using namespace cbt::sheettest;

// Two single choices (A right, D right), an essay, a short answer and an ordering question.
std::vector<Question> paper_questions(const std::string& tag) {
  return {
      {tag + "q1", 1, {{tag + "A", "a", true}, {tag + "B", "b", false}}},
      {tag + "q2", 1, {{tag + "C", "c", false}, {tag + "D", "d", true}}},
      {tag + "q3", 6, {{tag + "K3", R"(["Jakarta"])", true}}},
      {tag + "q4", 2, {}},
      {tag + "q5", 7, {{tag + "K5", R"({"0":{"id":"I0","text":"x"},"1":{"id":"I1","text":"y"}})", true}}},
  };
}

struct Exam {
  SheetWorld& w;
  std::string tag = util::NewUUID().substr(0, 8);
  std::string bank;
  domain::Jadwal jadwal;
  explicit Exam(SheetWorld& world, std::int64_t lama = 3600, bool viewResult = false) : w(world) {
    bank = w.bank(kPersen, 2, paper_questions(tag));
    jadwal = w.jadwal(bank, lama, viewResult);
  }
  // The paper row of a question, by the question id suffix ("q1").
  std::string row(const domain::Peserta& p, const std::string& q) {
    return w.one("SELECT id FROM jawaban_pesertas WHERE peserta_id = " + sql_text(p.Id) + " AND soal_id = " +
                 sql_text(tag + q));
  }
};

std::string status_of(SheetWorld& w, const std::string& id) {
  return w.one("SELECT status_ujian FROM siswa_ujians WHERE id = " + sql_text(id));
}
std::string results_of(SheetWorld& w, const std::string& id) {
  return w.one("SELECT count(*) FROM hasil_ujians WHERE ujian_id = " + sql_text(id));
}

TEST(ExamSheet, FirstLoadBuildsThePaperOnceWithoutKeys) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  auto p = w.peserta();
  const auto began = std::chrono::steady_clock::now();
  auto su = w.attempt(p, e.jadwal, 125'900'000);  // 125.9 s ago
  auto ctx = SheetWorld::as(p);
  auto first = w.sheet->Index(ctx);
  // Whole seconds a loaded machine took between storing the attempt and reading the sheet.
  const auto late = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(first.Answers);
  ASSERT_EQ(first.Answers->size(), 5u);
  EXPECT_FALSE(first.Finished);
  // The order by type: 1, 1, 2, 6, 7.
  std::vector<std::int64_t> types;
  for (const auto& a : *first.Answers) types.push_back(a.Question.TipeSoal);
  EXPECT_EQ(types, (std::vector<std::int64_t>{1, 1, 2, 6, 7}));
  // The start is stored to the second, so 125.9 s ago reads as 125.9 to 126.9 s; the fraction is
  // dropped from the elapsed time before it is taken from the duration (3475 or 3474, less
  // whatever whole seconds the machine was late).
  EXPECT_LE(first.Detail.SisaWaktu, 3475);
  EXPECT_GE(first.Detail.SisaWaktu, 3474 - late);
  EXPECT_EQ(w.one("SELECT sisa_waktu FROM siswa_ujians WHERE id = " + sql_text(su.Id)),
            std::to_string(first.Detail.SisaWaktu));
  EXPECT_EQ(first.Detail.TotalPart, 1);
  EXPECT_TRUE(first.Detail.AllowVoid);
  const auto text = json::to_json(first);
  EXPECT_EQ(text.find("correct"), std::string::npos);
  EXPECT_EQ(text.find("Jakarta"), std::string::npos);

  auto second = w.sheet->Index(ctx);
  EXPECT_EQ(w.one("SELECT count(*) FROM jawaban_pesertas WHERE peserta_id = " + sql_text(p.Id)), "5");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*second.Answers)[i].Id, (*first.Answers)[i].Id);

  // Two first loads of another attempt at once store one paper.
  auto p2 = w.peserta();
  w.attempt(p2, e.jadwal);
  auto ctx2 = SheetWorld::as(p2);
  std::atomic<int> raced{0};
  std::thread a([&] {
    try {
      w.sheet->Index(ctx2);
    } catch (const domain::DomainError& err) {
      if (err.is(domain::ErrRaceConditionError)) ++raced;
    }
  });
  try {
    w.sheet->Index(ctx2);
  } catch (const domain::DomainError& err) {
    if (err.is(domain::ErrRaceConditionError)) ++raced;
  }
  a.join();
  EXPECT_EQ(w.one("SELECT count(*) FROM jawaban_pesertas WHERE peserta_id = " + sql_text(p2.Id)), "5");

  // Without a running attempt: not found.
  auto stranger = w.peserta();
  try {
    w.sheet->Index(SheetWorld::as(stranger));
    FAIL();
  } catch (const domain::DomainError& err) {
    EXPECT_TRUE(err.is(domain::ErrUjianNotFound));
  }
}

TEST(ExamSheet, SavedAnswersAreScoredOnceWhenClosed) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  auto p = w.peserta();
  auto su = w.attempt(p, e.jadwal);
  auto ctx = SheetWorld::as(p);
  w.sheet->Index(ctx);
  w.sheet->Store(ctx, e.row(p, "q1"), e.tag + "A", "1/5");
  w.sheet->Store(ctx, e.row(p, "q2"), e.tag + "C", "2/5");
  w.sheet->Store(ctx, e.row(p, "q3"), " jakarta ", "3/5");
  w.sheet->Doubt(ctx, e.row(p, "q1"), true);
  EXPECT_EQ(w.one("SELECT answered::text || '|' || ragu_ragu::text FROM jawaban_pesertas WHERE id = " + sql_text(e.row(p, "q1"))),
            "true|true");
  // A type-1 "0" is unanswered again.
  w.sheet->Store(ctx, e.row(p, "q2"), "0", "2/5");
  EXPECT_EQ(w.one("SELECT answered::text FROM jawaban_pesertas WHERE id = " + sql_text(e.row(p, "q2"))), "false");
  w.sheet->Store(ctx, e.row(p, "q2"), e.tag + "C", "3/5");

  // Another participant's row, and a malformed answer, are refused.
  auto other = w.peserta();
  w.attempt(other, e.jadwal);
  EXPECT_THROW(w.sheet->Store(SheetWorld::as(other), e.row(p, "q1"), "x", ""), domain::DomainError);

  helper::NewEvaluateHelper(w.repo)->FinishExam(ctx, su.Id);
  EXPECT_EQ(status_of(w, su.Id), "3");
  EXPECT_EQ(w.one("SELECT check_point_max || '|' || check_point_auto || '|' || check_point || '|' || "
                  "code01_correct || '|' || code01_wrong || '|' || code01_point || '|' || code06_correct || '|' || "
                  "code02_correct + code02_wrong || '|' || code07_void || '|' || left(duration, 2) "
                  "FROM hasil_ujians WHERE ujian_id = " + sql_text(su.Id)),
            "100|50|50|1|1|25|1|0|1|1m");
  EXPECT_EQ(w.one("SELECT count(*) FROM jawaban_pesertas WHERE checked AND peserta_id = " + sql_text(p.Id)), "4");
  EXPECT_EQ(w.one("SELECT checked::text FROM jawaban_pesertas WHERE soal_id = " + sql_text(e.tag + "q4") +
                  " AND peserta_id = " + sql_text(p.Id)),
            "false");

  // A second close changes nothing and writes no second result.
  helper::NewEvaluateHelper(w.repo)->FinishExam(ctx, su.Id);
  EXPECT_EQ(results_of(w, su.Id), "1");
  // Saves after the close are refused.
  try {
    w.sheet->Store(ctx, e.row(p, "q1"), e.tag + "B", "");
    FAIL();
  } catch (const domain::DomainError& err) {
    EXPECT_TRUE(err.is(domain::ErrUjianNotFound));
  }
  EXPECT_EQ(w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(e.row(p, "q1"))), e.tag + "A");

  // Own results: only schedules that allow it.
  EXPECT_TRUE(w.results->Index(ctx, p.Id).empty());
  w.one("UPDATE jadwals SET view_result = true WHERE id = " + sql_text(e.jadwal.Id));
  auto mine = w.results->Index(ctx, p.Id);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Ujian, e.jadwal.Alias);
  EXPECT_EQ(mine[0].CheckPoint, 50);
}

TEST(ExamSheet, LoadAfterTheTimeIsUpClosesTheAttempt) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w, 3600);
  auto p = w.peserta();
  auto su = w.attempt(p, e.jadwal, 3601 * kUs);
  auto ctx = SheetWorld::as(p);
  auto res = w.sheet->Index(ctx);
  EXPECT_TRUE(res.Finished);
  ASSERT_TRUE(res.Answers);
  EXPECT_EQ(res.Answers->size(), 5u);
  EXPECT_EQ(status_of(w, su.Id), "3");
  EXPECT_EQ(results_of(w, su.Id), "1");
  EXPECT_EQ(w.one("SELECT sisa_waktu FROM siswa_ujians WHERE id = " + sql_text(su.Id)), "0");
  EXPECT_THROW(w.sheet->Index(ctx), domain::DomainError);
}

TEST(ExamSheet, EssayPicturesAreAppended) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  auto p = w.peserta();
  w.attempt(p, e.jadwal);
  auto ctx = SheetWorld::as(p);
  w.sheet->Index(ctx);
  const auto essay = e.row(p, "q4");
  w.sheet->Store(ctx, essay, R"({"text":"my essay","images":[]})", "");
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  auto one = w.sheet->Upload(ctx, essay, png);
  auto two = w.sheet->Upload(ctx, essay, png);
  EXPECT_EQ(one.ImageId.size(), 26u);
  EXPECT_EQ(one.Url, "https://cbt.example.sch.id/wormhole/" + one.Path);
  EXPECT_TRUE(std::filesystem::exists(w.cfg.Storage.Path + "/" + two.Path));
  EXPECT_EQ(w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(essay)),
            R"({"text":"my essay","images":[{"id":")" + one.ImageId + R"(","text":")" + one.Path + R"("},{"id":")" +
                two.ImageId + R"(","text":")" + two.Path + R"("}]})");
  EXPECT_THROW(w.sheet->Upload(ctx, essay, "data:image/gif;base64,R0lGODlhAQABAAAAACw="), std::exception);
  EXPECT_THROW(w.sheet->Upload(ctx, "no-such-row", png), domain::DomainError);
}

// A PNG data URL of a noise picture: its PNG hardly compresses, so it stores near 3 bytes a pixel.
std::string noise_png(int side) {
  reader::pictures::InitImages();
  VipsImage* bands[3] = {};
  for (auto*& band : bands) {
    VipsImage* noise = nullptr;
    EXPECT_EQ(vips_gaussnoise(&noise, side, side, "sigma", 40.0, nullptr), 0);
    EXPECT_EQ(vips_cast_uchar(noise, &band, nullptr), 0);
    g_object_unref(noise);
  }
  VipsImage* rgb = nullptr;
  EXPECT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(rgb, &buf, &len, "compression", 1, nullptr), 0);
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  for (auto* i : {rgb, bands[0], bands[1], bands[2]}) g_object_unref(i);
  return "data:image/png;base64," + util::Base64Encode(png);
}

std::size_t files_in(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// What one participant stores is bounded: the images of one answer, and the image bytes of his
// attempt, counted as the picture is written; each refusal names its bound and leaves no file.
TEST(ExamSheet, AnAnswersImagesAndAnAttemptsImageBytesAreBounded) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  config::Config cfg = w.cfg;
  cfg.Picture.AnswerImagesMax = 2;
  cfg.Picture.AttemptImagesMB = 1;
  auto sheet = service::NewJawabanPesertaService(w.repo, w.helper, cfg, nullptr);
  Exam e(w);
  const std::string dir = w.cfg.Storage.Path + "/student-answers";
  const std::string tiny =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const auto refusal = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const domain::DomainError& x) {
      return x.what();
    }
    return "no refusal";
  };

  auto p = w.peserta();
  w.attempt(p, e.jadwal);
  auto ctx = SheetWorld::as(p);
  sheet->Index(ctx);
  const auto essay = e.row(p, "q4");
  sheet->Upload(ctx, essay, tiny);
  sheet->Upload(ctx, essay, tiny);
  const std::string held = w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(essay));
  const std::size_t files = files_in(dir);
  EXPECT_EQ(refusal([&] { sheet->Upload(ctx, essay, tiny); }),
            "invalid image, the answer holds as many images as it may (at most 2, EXAM_ANSWER_IMAGES_MAX)");
  EXPECT_EQ(w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(essay)), held);
  EXPECT_EQ(files_in(dir), files);

  // A picture whose PNG passes what is left of the attempt's bytes is refused as it is written;
  // what it took is given back, so a small one still fits.
  auto q = w.peserta();
  w.attempt(q, e.jadwal);
  auto qctx = SheetWorld::as(q);
  sheet->Index(qctx);
  const auto other = e.row(q, "q4");
  EXPECT_EQ(refusal([&] { sheet->Upload(qctx, other, noise_png(1000)); }),
            "invalid image, the exam's answers hold as many image bytes as they may (at most 1 MiB, "
            "EXAM_ATTEMPT_IMAGES_MAX_MB)");
  EXPECT_EQ(files_in(dir), files);
  EXPECT_NO_THROW(sheet->Upload(qctx, other, tiny));
  EXPECT_EQ(files_in(dir), files + 1);
}

// An upload refused after its picture was written (the attempt finished while it was decoded and
// stored) removes its file: nothing names it.
TEST(ExamSheet, AnUploadRefusedAfterItsWriteLeavesNoFile) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  auto p = w.peserta();
  auto su = w.attempt(p, e.jadwal);
  auto ctx = SheetWorld::as(p);
  w.sheet->Index(ctx);
  const auto essay = e.row(p, "q4");
  const std::string before = w.one("SELECT coalesce(jawab, '-') FROM jawaban_pesertas WHERE id = " + sql_text(essay));
  const std::string dir = w.cfg.Storage.Path + "/student-answers";
  const std::size_t files = files_in(dir);
  std::exception_ptr failed;
  {
    locktest::LockHolder hold(w.db);
    hold.run("UPDATE siswa_ujians SET status_ujian = 2 WHERE id = " + sql_text(su.Id));
    ASSERT_TRUE(hold.release_once_waited({[&] {
      try {
        w.sheet->Upload(ctx, essay, noise_png(64));
      } catch (...) {
        failed = std::current_exception();
      }
    }})) << "the upload never waited for the attempt";
  }
  ASSERT_TRUE(failed);
  try {
    std::rethrow_exception(failed);
  } catch (const domain::DomainError& x) {
    EXPECT_TRUE(x.is(domain::ErrUjianNotFound)) << x.what();
  }
  EXPECT_EQ(files_in(dir), files);
  EXPECT_EQ(w.one("SELECT coalesce(jawab, '-') FROM jawaban_pesertas WHERE id = " + sql_text(essay)), before);
}

// A participant saves as fast as he can while the attempt is closed by two closers at once: every
// answer acknowledged is the one scored, no save lands after the close, and one result is written.
TEST(ExamSheet, SavesRacingACloseLoseNothing) {
  CBT_REQUIRE_DB();
  SheetWorld w(16);
  Exam e(w);
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    auto p = w.peserta();
    auto su = w.attempt(p, e.jadwal);
    auto ctx = SheetWorld::as(p);
    w.sheet->Index(ctx);
    const auto q1 = e.row(p, "q1"), q3 = e.row(p, "q3");
    std::atomic<bool> stop{false};
    std::atomic<int> lastAck{-1}, lastChoice{-1};
    std::atomic<int> refusedAfterAck{0};
    std::thread saver([&] {
      bool closed = false;
      for (int i = 0; !stop && i < 100000; ++i) {
        try {
          // Right answer on even rounds of i, wrong on odd ones.
          w.sheet->Store(ctx, q1, e.tag + (i % 2 == 0 ? "A" : "B"), "");
          lastChoice = i;
          w.sheet->Store(ctx, q3, "v" + std::to_string(i), "");
          if (closed) ++refusedAfterAck;  // a save acknowledged after one was refused
          lastAck = i;
        } catch (const domain::DomainError&) {
          closed = true;
          if (stop) break;
        }
      }
    });
    // Closes while saves are in flight: after a random number of acknowledged ones.
    const int after = static_cast<int>(rng() % 20);
    while (lastAck.load() < after) std::this_thread::yield();
    std::thread closer2([&] { helper::NewEvaluateHelper(w.repo)->FinishExam(ctx, su.Id); });
    helper::NewEvaluateHelper(w.repo)->FinishExam(ctx, su.Id);
    closer2.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    saver.join();
    ASSERT_GE(lastAck.load(), 0) << "round " << round;
    EXPECT_EQ(refusedAfterAck.load(), 0);
    EXPECT_EQ(results_of(w, su.Id), "1");
    // The last acknowledged pair is what the table holds and what was scored.
    EXPECT_EQ(w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(q3)),
              "v" + std::to_string(lastAck.load()));
    const int i = lastChoice.load();
    EXPECT_EQ(w.one("SELECT jawab || '|' || point || '|' || checked::text FROM jawaban_pesertas WHERE id = " + sql_text(q1)),
              e.tag + (i % 2 == 0 ? "A|25|true" : "B|0|true"));
    EXPECT_EQ(w.one("SELECT code01_correct FROM hasil_ujians WHERE ujian_id = " + sql_text(su.Id)),
              i % 2 == 0 ? "1" : "0");
  }
}

TEST(ExamSheet, AdministratorsFinishAndReset) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  auto p1 = w.peserta("tok-" + util::NewUUID()), p2 = w.peserta("tok-" + util::NewUUID()), p3 = w.peserta();
  auto a1 = w.attempt(p1, e.jadwal), a2 = w.attempt(p2, e.jadwal), a3 = w.attempt(p3, e.jadwal);
  w.one("UPDATE siswa_ujians SET status_ujian = 0 WHERE id = " + sql_text(a3.Id));
  const auto admin = Context::background().with_timeout(std::chrono::seconds(30));
  try {
    w.attempts->Finish(admin, {a1.Id, "no-such-attempt", a2.Id});
    FAIL();
  } catch (const domain::DomainError& err) {
    EXPECT_TRUE(err.is(domain::ErrUjianNotFound));
  }
  EXPECT_EQ(status_of(w, a1.Id), "3");
  EXPECT_EQ(status_of(w, a2.Id), "1");
  EXPECT_EQ(w.one("SELECT (api_token IS NULL)::text FROM pesertas WHERE id = " + sql_text(p1.Id)), "true");
  EXPECT_EQ(w.one("SELECT (api_token IS NULL)::text FROM pesertas WHERE id = " + sql_text(p2.Id)), "false");
  // Enrolled and finished attempts are left alone.
  w.attempts->Finish(admin, {a3.Id, a1.Id});
  EXPECT_EQ(status_of(w, a3.Id), "0");
  EXPECT_EQ(results_of(w, a1.Id), "1");

  dto::QuerySiswaUjian q;
  q.JadwalId = e.jadwal.Id;
  auto page = w.attempts->Index(admin, q);
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Data.size(), 3u);
  for (const auto& d : page.Data) EXPECT_FALSE(d.Peserta.Name.empty());
  q.Status = 3;
  EXPECT_EQ(w.attempts->Index(admin, q).Data.size(), 1u);

  w.sheet->Index(SheetWorld::as(p2));
  w.attempts->Reset(admin, {a1.Id, a2.Id, "unknown"});
  for (const auto& id : {a1.Id, a2.Id}) {
    EXPECT_EQ(w.one("SELECT count(*) FROM siswa_ujians WHERE id = " + sql_text(id)), "0");
    EXPECT_EQ(results_of(w, id), "0");
  }
  EXPECT_EQ(w.one("SELECT count(*) FROM jawaban_pesertas WHERE peserta_id IN (" + sql_text(p1.Id) + ", " +
                  sql_text(p2.Id) + ")"),
            "0");
  EXPECT_EQ(w.one("SELECT (api_token IS NULL)::text FROM pesertas WHERE id = " + sql_text(p2.Id)), "true");
  EXPECT_EQ(status_of(w, a3.Id), "0");
}

// ---------------------------------------------------------------- paper codes

// Gives the bank one old essay answer for each of the 1820 paper codes, in the codes' order; the
// first `corrected` of them are corrected, which leaves their codes free. The bank's essay is then
// answered on paper.
void fill_codes(SheetWorld& w, const Exam& e, int corrected) {
  w.one("INSERT INTO jawaban_pesertas (id, banksoal_id, soal_id, peserta_id, jadwal_id, jawab, checked, paper_code, "
        "created_at) SELECT 'old-' || n || '-' || " + sql_text(e.tag) + ", " + sql_text(e.bank) + ", " +
        sql_text(e.tag + "q4") + ", 'old-' || n, " + sql_text("old-" + e.tag) + ", '{\"text\":\"\",\"images\":[]}', n <= " +
        std::to_string(corrected) +
        ", code, now() - interval '1 day' FROM (SELECT row_number() OVER (ORDER BY a, b, c, d) AS n, "
        "a || ';' || b || ';' || c || ';' || d AS code FROM generate_series(1, 16) a, generate_series(1, 16) b, "
        "generate_series(1, 16) c, generate_series(1, 16) d WHERE a < b AND b < c AND c < d) k");
  w.one("UPDATE soals SET paper_answer = true WHERE id = " + sql_text(e.tag + "q4"));
}
// The code of the participant's essay answer, "-" without one.
std::string code_of(SheetWorld& w, const Exam& e, const domain::Peserta& p) {
  return w.one("SELECT coalesce(paper_code, '-') FROM jawaban_pesertas WHERE peserta_id = " + sql_text(p.Id) +
               " AND soal_id = " + sql_text(e.tag + "q4"));
}

// A bank whose codes are nearly all held by answers waiting for correction: every first load
// succeeds, new papers take only the codes that corrected answers left free, and once none is left
// the essay is stored without code and the shortage is logged.
TEST(ExamSheet, PaperCodesRunningOutNeverFailAFirstLoad) {
  CBT_REQUIRE_DB();
  SheetWorld w(16);
  Exam e(w);
  fill_codes(w, e, 5);
  const std::string ofBank = " FROM jawaban_pesertas WHERE banksoal_id = " + sql_text(e.bank);
  const std::string freed = w.one("SELECT string_agg(paper_code, ',' ORDER BY paper_code COLLATE \"C\")" + ofBank +
                                  " AND checked");

  dbtest::LogCapture log;
  std::set<std::string> given;
  for (int i = 0; i < 6; ++i) {
    auto p = w.peserta();
    w.attempt(p, e.jadwal);
    const auto res = w.sheet->Index(SheetWorld::as(p));
    ASSERT_TRUE(res.Answers);
    EXPECT_EQ(res.Answers->size(), 5u);
    if (i < 5)
      given.insert(code_of(w, e, p));
    else
      EXPECT_EQ(code_of(w, e, p), "-");
  }
  EXPECT_EQ(util::Join({given.begin(), given.end()}), freed);
  const std::string text = log.text();
  EXPECT_NE(text.find("[PAPER CODE] bank " + e.bank + ": 1 essay answer(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("1820 of 1820 codes"), std::string::npos);
  EXPECT_EQ(text.find("[PAPER CODE]"), text.rfind("[PAPER CODE]"));  // the sixth load only

  // Eight more answers corrected; twelve first loads at once compete for their codes.
  w.one("UPDATE jawaban_pesertas SET checked = true WHERE id IN (SELECT id" + ofBank + " AND jadwal_id = " +
        sql_text("old-" + e.tag) + " AND NOT checked ORDER BY paper_code LIMIT 8)");
  std::vector<domain::Peserta> ps;
  for (int i = 0; i < 12; ++i) {
    ps.push_back(w.peserta());
    w.attempt(ps.back(), e.jadwal);
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> loads;
  for (const auto& p : ps)
    loads.emplace_back([&w, &failed, p] {
      try {
        w.sheet->Index(SheetWorld::as(p));
      } catch (const std::exception&) {
        ++failed;
      }
    });
  for (auto& t : loads) t.join();
  EXPECT_EQ(failed.load(), 0);
  int withCode = 0;
  for (const auto& p : ps) withCode += code_of(w, e, p) != "-" ? 1 : 0;
  EXPECT_GE(withCode, 1);
  EXPECT_LE(withCode, 8);
  EXPECT_EQ(w.one("SELECT count(*) - count(DISTINCT paper_code)" + ofBank + " AND paper_code IS NOT NULL AND NOT checked"),
            "0");
}

// Two first loads of one bank whose two paper essays draw the only two free codes: each paper
// holds both, in its own order. Stored in paper order, two papers with the codes in opposite
// orders would each take one code and wait for the other's, a deadlock that fails one load; stored
// in code order the later waits at the first code, meets the unique key and draws again, here
// from no free code at all. The loads are let go together from a lock on their attempts, over a
// few rounds so that opposite orders come up.
TEST(ExamSheet, FirstLoadsDrawingTheSameCodesBothSucceed) {
  CBT_REQUIRE_DB();
  SheetWorld w(16);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Exam e(w);
    fill_codes(w, e, 2);
    w.one("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, paper_answer, created_at) VALUES (" +
          sql_text(e.tag + "q6") + ", " + sql_text(e.bank) + ", 2, 'Q', true, now() + interval '9 ms')");
    const auto p1 = w.peserta(), p2 = w.peserta();
    const auto a1 = w.attempt(p1, e.jadwal), a2 = w.attempt(p2, e.jadwal);
    std::exception_ptr failed[2];
    auto load = [&](int i, const domain::Peserta& p) {
      return [&, i, p] {
        try {
          w.sheet->Index(SheetWorld::as(p));
        } catch (...) {
          failed[i] = std::current_exception();
        }
      };
    };
    {
      locktest::LockHolder hold(w.db);
      hold.run("SELECT id FROM siswa_ujians WHERE id IN (" + sql_text(a1.Id) + ", " + sql_text(a2.Id) + ") FOR UPDATE");
      ASSERT_TRUE(hold.release_once_waited({load(0, p1), load(1, p2)})) << "the loads never both waited";
    }
    for (const auto& f : failed) {
      if (!f) continue;
      try {
        std::rethrow_exception(f);
      } catch (const std::exception& x) {
        ADD_FAILURE() << x.what();
      }
    }
    for (const auto* p : {&p1, &p2})
      EXPECT_EQ(w.one("SELECT count(*) FROM jawaban_pesertas WHERE peserta_id = " + sql_text(p->Id)), "6");
    EXPECT_EQ(w.one("SELECT count(*) FROM jawaban_pesertas WHERE banksoal_id = " + sql_text(e.bank) +
                    " AND jadwal_id = " + sql_text(e.jadwal.Id) + " AND paper_code IS NOT NULL"),
              "2");
    EXPECT_EQ(w.one("SELECT count(*) - count(DISTINCT paper_code) FROM jawaban_pesertas WHERE banksoal_id = " +
                    sql_text(e.bank) + " AND paper_code IS NOT NULL AND NOT checked"),
              "0");
  }
}

// A corrected answer's code serves a new paper: a scan's code finds the waiting answer alone, and
// the corrected answer, sent back to correction by a regeneration, gives up the code it lost.
TEST(ExamSheet, ACorrectedAnswersCodeGoesToAWaitingOne) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  fill_codes(w, e, 1);  // 1;2;3;4 is free
  auto p = w.peserta();
  w.attempt(p, e.jadwal);
  auto ctx = SheetWorld::as(p);
  w.sheet->Index(ctx);
  ASSERT_EQ(code_of(w, e, p), "1;2;3;4");
  const std::string old1 = "'old-1-" + e.tag + "'", old2 = "'old-2-" + e.tag + "'";
  w.one("UPDATE jawaban_pesertas SET checked = true, point = 4 WHERE id = " + old2);  // 1;2;3;5, taken by nobody

  auto scan = [&](const std::string& code) {
    domain::Tx tx = w.repo.DbRepository->Begin(ctx);
    std::vector<std::string> ids;
    for (const auto& r : w.repo.JawabanPesertaRepository->FindByBanksoalAndPaperCodeForUpdateTx(ctx, tx, e.bank, code))
      ids.push_back(r.Id);
    return util::Join(ids);
  };
  EXPECT_EQ(scan("1;2;3;4"), e.row(p, "q4"));
  EXPECT_EQ(scan("1;2;3;5"), "");  // a corrected answer takes no more scans

  for (const std::string n : {"1", "2"})
    w.repo.JawabanPesertaRepository->ResetChecked(ctx, "old-" + e.tag, e.bank, "old-" + n);
  auto state = [&](const std::string& id) {
    return w.one("SELECT coalesce(paper_code, '-') || '|' || checked::text || '|' || point FROM jawaban_pesertas "
                 "WHERE id = " + id);
  };
  EXPECT_EQ(state(old1), "-|false|0");
  EXPECT_EQ(state(old2), "1;2;3;5|false|0");
  EXPECT_EQ(code_of(w, e, p), "1;2;3;4");
  EXPECT_EQ(scan("1;2;3;5"), "old-2-" + e.tag);
}

// ---------------------------------------------------------------- a load racing a close

// The pids of the sessions that `pid` keeps waiting for a lock.
std::vector<std::int64_t> blocked_by(SheetWorld& w, std::int64_t pid) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < 2000 && out.empty(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& r : w.db.on(Context::background())
                             .query(component::sql("SELECT pid FROM pg_stat_activity WHERE ?::int = ANY (pg_blocking_pids(pid))",
                                                   pid)))
      out.push_back(component::field_as<std::int64_t>(r[0]));
  }
  return out;
}

// The sheet reads a running attempt, and before it writes the time left a close commits: the sheet
// answers as the closed attempt it now is, with the time stored before the load.
TEST(ExamSheet, ALoadRacingACloseAnswersFinished) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  Exam e(w);
  auto p = w.peserta();
  auto su = w.attempt(p, e.jadwal);
  ASSERT_FALSE(w.sheet->Index(SheetWorld::as(p)).Finished);  // the paper exists from here on
  const std::string stored = w.one("SELECT sisa_waktu FROM siswa_ujians WHERE id = " + sql_text(su.Id));

  // The close locks the attempt, then waits in its scoring for the paper rows held here; the load
  // reads the attempt as running and waits for the close at its time write.
  std::optional<domain::Tx> hold(w.db.begin(Context::background().with_timeout(std::chrono::seconds(30))));
  const auto holder = w.db.on(*hold).scalar<std::int64_t>(component::sql("SELECT pg_backend_pid()")).value_or(0);
  w.db.on(*hold).query(component::sql("SELECT id FROM jawaban_pesertas WHERE peserta_id = ? FOR UPDATE", p.Id));
  std::exception_ptr closeError, loadError;
  std::thread closer([&] {
    try {
      helper::NewEvaluateHelper(w.repo)->FinishExam(SheetWorld::as(p), su.Id);
    } catch (...) {
      closeError = std::current_exception();
    }
  });
  const auto closing = blocked_by(w, holder);
  std::optional<dto::DeltaRes> res;
  std::thread loader([&] {
    if (closing.empty()) return;
    try {
      res = w.sheet->Index(SheetWorld::as(p));
    } catch (...) {
      loadError = std::current_exception();
    }
  });
  const bool raced = !closing.empty() && blocked_by(w, closing[0]).size() == 1;
  hold.reset();  // rolled back: the close goes on and commits
  closer.join();
  loader.join();
  ASSERT_EQ(closing.size(), 1u) << "the close never waited for the held rows";
  EXPECT_TRUE(raced) << "the load never waited for the close";
  EXPECT_FALSE(closeError);
  ASSERT_FALSE(loadError);

  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Finished);
  EXPECT_EQ(std::to_string(res->Detail.SisaWaktu), stored);
  ASSERT_TRUE(res->Answers);
  EXPECT_EQ(status_of(w, su.Id), "3");
  EXPECT_EQ(results_of(w, su.Id), "1");
  EXPECT_THROW(w.sheet->Store(SheetWorld::as(p), e.row(p, "q3"), "late", ""), domain::DomainError);
}

// ---------------------------------------------------------------- progress of a save

// The progress text of a save reaches the cache and the proctors only in the sheet's own form; the
// answer is saved whatever the text.
TEST(ExamSheet, ProgressTextsNotOfTheSheetsFormReachNoProctor) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  w.cfg.Feature.RealtimeExamProgress = true;
  w.cfg.Server.WebSocketActive = true;
  // The hub's loop is not started: what a save queues stays pending, where it can be counted.
  auto hub = std::make_shared<service::HubService>(w.repo.CacheGeneralRepository);
  w.sheet = service::NewJawabanPesertaService(w.repo, w.helper, w.cfg, hub);
  Exam e(w);
  auto p = w.peserta();
  w.attempt(p, e.jadwal);
  auto ctx = SheetWorld::as(p);
  w.sheet->Index(ctx);
  const auto row = e.row(p, "q3");
  const std::string key = "progress:" + p.Id;

  struct Case {
    std::string progress;
    bool passes;
  } cases[] = {
      {"3/5", true},
      {"0/0", true},
      {"123456789/987654321", true},
      {"", false},
      {"abc", false},
      {"3/5 ", false},
      {"1/2/3", false},
      {"-1/5", false},
      {"/5", false},
      {"1234567890/5", false},
      {std::string(1 << 20, '9') + "/5", false},
      {"3/5" + std::string(64 * 1024, ' '), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.progress.substr(0, 24);
    w.repo.CacheGeneralRepository->Set(key, "before");
    const auto pending = hub->stats().pending;
    const std::string answer = "v" + std::to_string(++n);
    EXPECT_NO_THROW(w.sheet->Store(ctx, row, answer, c.progress)) << label;
    EXPECT_EQ(w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(row)), answer) << label;
    EXPECT_EQ(w.repo.CacheGeneralRepository->Find(key).value_or("<none>"), c.passes ? c.progress : "before") << label;
    EXPECT_EQ(hub->stats().pending, pending + (c.passes ? 1 : 0)) << label;
  }
}

}  // namespace
