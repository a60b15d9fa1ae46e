// Item analysis and bank statistics of one bank sat 10,000 times with 50 questions each (500,000
// paper rows, 30 of the questions single-choice with four options), against PostgreSQL. Printed:
// the time of the item analysis Generate beside one bare SQL aggregate of the same per-question
// counts over the same rows (target: the analysis within a few seconds, under 10 s on 8 cores),
// and the time of the bank-statistics Generate.
//
//   eval "$(scripts/lib/pg.sh start-test)"      # or set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME
//   ninja -C build-rel statistics_bench && build-rel/statistics_bench
//
// BENCH_ROUNDS (default 3) measurements of each, the median printed; BENCH_ATTEMPTS (default
// 10000) attempts. The rows it makes are removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "component/db.hpp"
#include "container/container.hpp"
#include "domain/banksoal_summary.hpp"
#include "domain/soal_summary.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/banksoal_summary_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "repository/soal_repository.hpp"
#include "repository/soal_summary_repository.hpp"
#include "service/banksoal_summary_service.hpp"
#include "service/soal_summary_service.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;
using bench::env;
using bench::median_ms;

// Fixes both the questions q1..q50 and the rows per participant, so 10,000 attempts give 10,000 x
// 50 = 500,000 rows in jawaban_pesertas.
constexpr int kQuestions = 50;
// Questions 1 to this number get tipe_soal 1 and four options; the others get tipe_soal 6, no
// options and the fixed answer 'isian'.
constexpr int kSingleChoice = 30;
// Participant i sits schedule 1 + i % 5, so participant 5 falls on j1 and participant 7 on j3.
constexpr int kSchedules = 5;

}  // namespace

int main() {
  auto opened = bench::open_test_db(4, 8);
  if (!opened) return 2;
  component::Db db = *opened;
  // atoi gives 0 for text that is no number, so the floor of 1 keeps at least one measurement.
  const int rounds = std::max(1, std::atoi(env("BENCH_ROUNDS", "3").c_str()));
  // A smaller value is raised: BENCH_ATTEMPTS=10 still makes 30 participants.
  const int attempts = std::max(30, std::atoi(env("BENCH_ATTEMPTS", "10000").c_str()));
  const Context bg = Context::background();
  // The text goes out with no bound parameters, so every value must already be spliced in as valid
  // SQL.
  auto run = [&](const std::string& text) { db.on(bg).exec(component::sql(text)); };
  const std::string bank = util::NewUUID();
  // The bank id as a quoted SQL literal, from which the statements build their row ids: b || '-q'
  // || 7 gives <bank>-q7. Calls that take the id as a value use the unquoted bank instead.
  const std::string b = "'" + bank + "'";
  const std::string n = std::to_string(attempts);

  auto setup_start = Clock::now();
  run("SELECT setseed(0.19)");
  run("INSERT INTO banksoals (id, kode_banksoal, created_at) VALUES (" + b + ", 'BENCH-STAT', now())");
  // Questions q1..q50: the first 30 single-choice with options <q>-0 (the key) .. <q>-3.
  run("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) SELECT " + b + " || '-q' || g, " + b +
      ", CASE WHEN g <= " + std::to_string(kSingleChoice) + " THEN 1 ELSE 6 END, 'q', now() + g * interval '1 ms' "
      "FROM generate_series(1, " + std::to_string(kQuestions) + ") g");
  // The cross join makes 30 x 4 = 120 options. Only k = 0 is correct, and the k milliseconds give
  // the options of one question distinct creation times in the order of k.
  run("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) SELECT " + b +
      " || '-q' || g || '-' || k, " + b + " || '-q' || g, 'o', k = 0, '', now() + k * interval '1 ms' "
      "FROM generate_series(1, " + std::to_string(kSingleChoice) + ") g, generate_series(0, 3) k");
  // The schedules carry '[]' as banksoal_id rather than this bank, so the clean-up has to find
  // them by the prefix of their id.
  run("INSERT INTO jadwals (id, alias, banksoal_id, lama, created_by, created_at) SELECT " + b +
      " || '-j' || g, 'bench', '[]', 5400, '', now() FROM generate_series(1, " + std::to_string(kSchedules) + ") g");
  // Participant i has ability i / n; his score and his answers follow it.
  run("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, sisa_waktu, status_ujian, created_at) "
      "SELECT " + b + " || '-a' || i, " + b + " || '-p' || i, " + b + " || '-j' || (1 + i % " +
      std::to_string(kSchedules) + "), " + b + ", (random() * 3000)::bigint, CASE WHEN i % 50 = 0 THEN 0 ELSE 3 END, "
      "now() FROM generate_series(1, " + n + ") i");
  // The ids and the schedule formula repeat those of siswa_ujians, so that result i belongs to
  // attempt i. The decimal 100.0 avoids integer division: of 10,000 participants, number 2,500
  // gets check_point 25.00 and check_point_auto 12.5.
  run("INSERT INTO hasil_ujians (id, ujian_id, banksoal_id, peserta_id, jadwal_id, check_point, check_point_max, "
      "check_point_auto, created_at) SELECT " + b + " || '-h' || i, " + b + " || '-a' || i, " + b + ", " + b +
      " || '-p' || i, " + b + " || '-j' || (1 + i % " + std::to_string(kSchedules) + "), "
      "round((100.0 * i / " + n + ")::numeric, 2), 50, 50.0 * i / " + n + ", now() FROM generate_series(1, " + n + ") i");
  // The draw c settles four columns together: -1 is unanswered (jawab NULL, point 0), 0 the key
  // (point 1), 1 to 3 a wrong option. Each WHEN calls random() anew, so a correct answer has the
  // chance 0.95 x (0.3 + 0.6 x i / n); halfway up the participants that is 0.95 x 0.6 = 0.57. An
  // unanswered row also has iscorrect false, not NULL.
  run("INSERT INTO jawaban_pesertas (id, banksoal_id, soal_id, peserta_id, jadwal_id, jawab, answered, iscorrect, "
      "point, created_at) SELECT " + b + " || '-r' || i || '-' || q, " + b + ", " + b + " || '-q' || q, " + b +
      " || '-p' || i, " + b + " || '-j' || (1 + i % " + std::to_string(kSchedules) + "), "
      "CASE WHEN x.c < 0 THEN NULL WHEN q <= " + std::to_string(kSingleChoice) + " THEN " + b +
      " || '-q' || q || '-' || x.c ELSE 'isian' END, x.c >= 0, x.c = 0, CASE WHEN x.c = 0 THEN 1 ELSE 0 END, now() "
      "FROM generate_series(1, " + n + ") i, generate_series(1, " + std::to_string(kQuestions) + ") q, "
      "LATERAL (SELECT CASE WHEN random() < 0.05 THEN -1 WHEN random() < 0.3 + 0.6 * i / " + n +
      " THEN 0 ELSE 1 + floor(random() * 3)::int END AS c) x");
  // Gives the planner statistics on the freshly loaded rows before anything is timed. PostgreSQL
  // refuses VACUUM inside a transaction block, so this must stay a statement of its own.
  run("VACUUM ANALYZE jawaban_pesertas");
  run("ANALYZE hasil_ujians");
  run("ANALYZE siswa_ujians");
  const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();

  container::Repository repo;
  repo.BanksoalRepository = repository::NewBanksoalRepository(db);
  repo.SoalRepository = repository::NewSoalRepository(db, config::Config{});
  repo.JawabanSoalRepository = repository::NewJawabanSoalRepository(db, config::Config{});
  repo.MatpelRepository = repository::NewMatpelRepository(db);
  repo.SoalSummaryRepository = repository::NewSoalSummaryRepository(db);
  repo.BanksoalSummaryRepository = repository::NewBanksoalSummaryRepository(db);
  repo.DbRepository = repository::NewDbRepository(db);
  auto items = service::NewSoalSummaryService(repo);
  auto stats = service::NewBanksoalSummaryService(repo, container::Helper{}, config::Config{});

  const double item_ms = median_ms(rounds, [&] { items->Generate(bg, bank); });
  // CASE without ELSE yields NULL, which COUNT skips, so each COUNT(CASE ...) counts just the
  // matching rows. Unanswered rows are counted under answered = false and again under iscorrect =
  // false.
  const std::string aggregate =
      "SELECT soal_id, COUNT(1), COUNT(CASE WHEN answered = false THEN 1 END), "
      "COUNT(CASE WHEN iscorrect = true THEN 1 END), COUNT(CASE WHEN iscorrect = false THEN 1 END), max(point), "
      "min(point), avg(point), stddev(point) FROM jawaban_pesertas WHERE banksoal_id = " + b + " GROUP BY soal_id";
  // Declared outside the lambda so that the number of groups, one per question with answers,
  // outlives the timing and can be printed.
  std::size_t groups = 0;
  const double sql_ms = median_ms(rounds, [&] { groups = db.on(bg).query(component::sql(aggregate)).size(); });
  // Where the time goes: the reads of the analysis one by one.
  std::vector<std::string> singleChoice;
  // These ids must be spelled as the INSERT into soals built them, or the option counts would find
  // no rows.
  for (int q = 1; q <= kSingleChoice; ++q) singleChoice.push_back(bank + "-q" + std::to_string(q));
  std::size_t nCorrect = 0, nChosen = 0;
  // Timed by a separate call to the repository, so this is not a share cut out of item_ms.
  const double correct_ms =
      median_ms(rounds, [&] { nCorrect = repo.SoalSummaryRepository->FindCorrectAnswers(bg, bank).size(); });
  const double chosen_ms = median_ms(
      rounds, [&] { nChosen = repo.SoalSummaryRepository->CountChosenOptions(bg, bank, singleChoice).size(); });
  const double bank_ms = median_ms(rounds, [&] { stats->Generate(bg, bank); });
  // Read after Generate has run, and bound as a parameter, hence bank without quotes. The
  // std::string copies the characters before the temporary query result is destroyed at the end of
  // the statement.
  const std::string stored =
      db.on(bg).query(component::sql("SELECT count(*) FROM soal_summaries WHERE banksoal_id = ?", bank))[0][0].c_str();

  std::printf("set-up of %d attempts x %d questions: %.1f s\n", attempts, kQuestions, setup_s);
  std::printf("item analysis Generate (%s rows stored): %.1f ms\n", stored.c_str(), item_ms);
  std::printf("bare SQL aggregate of the same counts (%zu groups): %.1f ms\n", groups, sql_ms);
  std::printf("ratio Generate / aggregate: %.2f\n", item_ms / sql_ms);
  std::printf("  of which the correct rows (%zu): %.1f ms, the option counts (%zu): %.1f ms\n", nCorrect, correct_ms,
              nChosen, chosen_ms);
  std::printf("bank statistics Generate: %.1f ms\n", bank_ms);

  // These five tables are cleared by bank id first, before the rows of the questions and the bank
  // they refer to.
  for (const char* t : {"soal_summaries", "banksoal_summaries", "jawaban_pesertas", "hasil_ujians", "siswa_ujians"})
    run(std::string("DELETE FROM ") + t + " WHERE banksoal_id = " + b);
  // Dropping the closing quote of b lets the pattern go on inside the literal: '<bank>' becomes
  // '<bank>-%', which matches <bank>-q7. It runs before the questions are deleted.
  run("DELETE FROM jawaban_soals WHERE soal_id LIKE " + b.substr(0, b.size() - 1) + "-%'");
  run("DELETE FROM soals WHERE banksoal_id = " + b);
  run("DELETE FROM jadwals WHERE id LIKE " + b.substr(0, b.size() - 1) + "-%'");
  run("DELETE FROM banksoals WHERE id = " + b);
  return 0;
}
