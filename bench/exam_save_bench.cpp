// The exam road under load, on the test database:
//   1. the first-load burst: BENCH_PARTICIPANTS (default 1000) first sheet loads of a 40-question
//      bank at once, each building and storing a paper (p99 and loads past a 60 s deadline);
//   2. answer saves of those participants (the four statements of a save: the running attempt, the
//      row, its question and the locked write) from kPoolSize workers, beside pgbench running the
//      same four statements with the same number of connections (target: >= 0.7 of pgbench, p99
//      under 50 ms).
//
//   eval "$(scripts/lib/pg.sh start-test)"
//   ninja -C build exam_save_bench && build/exam_save_bench
//
// BENCH_SECONDS (default 10) per throughput measurement.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "bench_db.hpp"
#include "component/db.hpp"
#include "component/pool.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "helper/evaluate_helper.hpp"
#include "helper/storage_helper.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/cache_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/hasil_ujian_repository.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/jawaban_peserta_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "repository/soal_repository.hpp"
#include "service/jawaban_peserta_service.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;

// One number sizes the worker threads of both phases, the pool's idle and open limits and the
// connections given to pgbench. Changing it in only one of those places would make the final ratio
// compare unequal loads.
constexpr int kPoolSize = 64;
constexpr int kQuestions = 40;

// A variable that is set but empty counts as unset, so the fallback applies to both cases.
std::string env(const char* k, const char* fallback = "") {
  const char* v = std::getenv(k);
  return v && *v ? v : fallback;
}
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
// Takes its own copy, since sorting must not reorder the caller's samples. The index is 0.99 of
// the count, rounded down: 1000 samples give index 990, which leaves nine larger values. An empty
// list gives 0.
double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}
// Adds the quotes and nothing else, so the text passed in must hold no single quote. The ids,
// dates and JSON built in main keep to that.
std::string q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main() {
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));
  timeutil::init_zone();
  config::Config cfg;
  cfg.Database.Host = env("CBT_TEST_DB_HOST", "127.0.0.1");
  cfg.Database.Port = env("CBT_TEST_DB_PORT", "5432");
  cfg.Database.User = env("CBT_TEST_DB_USER", "postgres");
  cfg.Database.Pass = env("CBT_TEST_DB_PASS", "");
  cfg.Database.Name = env("CBT_TEST_DB_NAME", "cbt_test");
  cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
  const int participants = std::atoi(env("BENCH_PARTICIPANTS", "1000").c_str());
  const double seconds = std::atof(env("BENCH_SECONDS", "10").c_str());

  // At most one open connection per worker, the same number pgbench gets later.
  component::PoolOptions po;
  po.conninfo = component::connection_string(cfg.Database);
  po.max_idle = kPoolSize;
  po.max_open = kPoolSize;
  component::Db db(component::Pool::open(po));
  container::Repository repo;
  // 31104000 s is 360 days, so the general cache does not expire within a run, while the exam
  // cache below keeps its entries for 15 s.
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000));
  repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15));
  repo.DbRepository = repository::NewDbRepository(db);
  repo.SiswaUjianRepository = repository::NewSiswaUjianRepository(db);
  repo.JadwalRepository = repository::NewJadwalRepository(db);
  repo.BanksoalRepository = repository::NewBanksoalRepository(db);
  repo.CompetenceRepository = repository::NewCompetenceRepository(db);
  repo.SoalRepository = repository::NewSoalRepository(db, cfg);
  repo.JawabanSoalRepository = repository::NewJawabanSoalRepository(db, cfg);
  repo.JawabanPesertaRepository = repository::NewJawabanPesertaRepository(db);
  repo.HasilUjianRepository = repository::NewHasilUjianRepository(db);
  container::Helper helper;
  helper.StorageHelper = helper::NewStorageHelper(cfg);
  helper.EvaluationHelper = helper::NewEvaluateHelper(repo);
  // Set before the sheet service is built, so the service gets the flag whether it copies cfg or
  // refers to it.
  cfg.Server.ServerCacheInExam = true;
  auto sheet = service::NewJawabanPesertaService(repo, helper, cfg, nullptr);

  // A bank of 40 single-choice questions with four options each, one schedule, started attempts.
  const std::string tag = "bench" + util::NewUUID().substr(0, 6);
  // Bank and schedule get full UUIDs. Every other id is derived from tag and an index, such as
  // tag-p17, tag-su17 or tag-q0-2, so the workers and the pgbench script can rebuild an id without
  // looking it up.
  const std::string bank = util::NewUUID(), jadwal = util::NewUUID();
  {
    // All test rows go in through one transaction on a connection of its own. An exception before
    // the commit rolls everything back, and the service's pool connections see the rows only after
    // it.
    pqxx::connection c(po.conninfo);
    pqxx::work w(c);
    w.exec("INSERT INTO banksoals (id, kode_banksoal, persen, code01_max, created_at) VALUES (" + q(bank) + ", " +
           q(tag) + ", '{\"pilihan_ganda\":100}', " + std::to_string(kQuestions) + ", now())");
    for (int i = 0; i < kQuestions; ++i) {
      const std::string s = tag + "-q" + std::to_string(i);
      w.exec("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, created_at) VALUES (" + q(s) + ", " + q(bank) +
             ", 1, 'Q', now())");
      // now() stands still within a PostgreSQL transaction, so the four options would tie on
      // created_at; option k is moved k ms later to give them a definite order. Option 0 is the
      // correct one.
      for (int k = 0; k < 4; ++k)
        w.exec("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
               q(s + "-" + std::to_string(k)) + ", " + q(s) + ", 'opt', " + (k == 0 ? "true" : "false") +
               ", '', now() + interval '" + std::to_string(k) + " ms')");
    }
    // One reading of the clock serves the schedule's date and every start time, so they agree even
    // when seeding runs across midnight.
    const auto now = timeutil::now_us();
    w.exec("INSERT INTO jadwals (id, banksoal_id, alias, tanggal, mulai, lama, status_ujian, sesi, setting, "
           "mulai_sesi, participant, created_by, created_at) VALUES (" + q(jadwal) + ", " +
           q(json::to_json(std::vector<std::string>{bank})) + ", " + q(tag) + ", " + q(timeutil::local_date(now)) +
           ", '00:00', 7200, 1, 1, '{\"acak_opsi\":true,\"acak_soal\":true,\"token\":false,\"allow_void\":false}', "
           "'null', 'CP', 'bench', now())");
    // Attempts are inserted with status_ujian 1 already, as is the schedule. The first and last
    // statements of the pgbench script filter on that value and would match nothing otherwise.
    for (int i = 0; i < participants; ++i)
      w.exec("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, mulai_ujian, mulai_ujian_shadow, "
             "sisa_waktu, status_ujian, last_part, created_at, updated_at) VALUES (" + q(tag + "-su" + std::to_string(i)) +
             ", " + q(tag + "-p" + std::to_string(i)) + ", " + q(jadwal) + ", " + q(bank) + ", " +
             q(timeutil::local_datetime(now)) + ", " + q(timeutil::local_datetime(now)) + ", 7200, 1, 1, now(), now())");
    w.commit();
  }
  // Builds the context of one call for participant i. The 60 s timeout starts when the context is
  // made, so each load or save has its own deadline and not a share of the whole run's.
  auto as = [](int i, const std::string& tag) {
    Context ctx = Context::background().with_timeout(std::chrono::seconds(60));
    dto::PesertaData d;
    d.Id = tag + "-p" + std::to_string(i);
    ctx.set_value(dto::kPesertaKey, d);
    return ctx;
  };

  // ---- 1. the first-load burst
  std::vector<double> loads(static_cast<std::size_t>(participants));
  // next hands out participant numbers. The counters are atomic because all workers update them.
  std::atomic<int> next{0}, late{0}, failedLoads{0};
  // Each participant has its own slot here and in loads, and only the worker that claimed the
  // number writes it, so no lock is needed. The second phase only reads rows.
  std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(participants));
  const auto burst = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kPoolSize; ++t)
      ts.emplace_back([&] {
        // The increment claims a number for exactly one worker. Each worker stops at its first
        // number past the end, so with 1000 participants and 64 workers next finishes at 1064.
        for (int i; (i = next++) < participants;) {
          const auto t0 = Clock::now();
          // An exception leaving a thread function would end the program, so a failed load is
          // counted instead. Its time still enters loads.
          try {
            auto res = sheet->Index(as(i, tag));
            if (res.Answers)
              for (const auto& a : *res.Answers) rows[static_cast<std::size_t>(i)].push_back(a.Id);
          } catch (...) {
            ++failedLoads;
          }
          loads[static_cast<std::size_t>(i)] = ms_since(t0);
          // Lateness runs from the start of the burst, not of this load: a paper claimed at 55 s
          // that takes 6 s is late, though its own sample is only 6 s.
          if (ms_since(burst) > 60000) ++late;
        }
      });
    for (auto& t : ts) t.join();
  }
  std::printf("first loads: %d papers of %d questions in %.1f s, p99 %.1f ms, %d failed, %d past 60 s\n",
              participants, kQuestions, ms_since(burst) / 1000, p99(loads), failedLoads.load(), late.load());

  // ---- 2. answer saves
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, failed{0};
  std::mutex mu;
  std::vector<double> lat;
  const auto t0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kPoolSize; ++t)
      ts.emplace_back([&, t] {
        // Seeded with the worker's number, so workers differ from each other but each repeats its
        // sequence of draws in the next run.
        std::mt19937 rng(static_cast<unsigned>(t));
        std::vector<double> mine;
        while (!stop.load(std::memory_order_relaxed)) {
          const int i = static_cast<int>(rng() % static_cast<unsigned>(participants));
          const auto& r = rows[static_cast<std::size_t>(i)];
          // A participant whose load left no answer ids has nothing to save; another is drawn and
          // no sample is taken.
          if (r.empty()) continue;
          const auto s0 = Clock::now();
          try {
            sheet->Store(as(i, tag), r[rng() % r.size()], tag + "-q0-" + std::to_string(rng() % 4), "1/40");
            ++ok;
          } catch (...) {
            ++failed;
          }
          // Failed saves are timed too. Samples stay in the worker's own vector and are merged
          // under mu after the loop, which keeps the lock out of the measured work.
          mine.push_back(ms_since(s0));
        }
        std::lock_guard<std::mutex> l(mu);
        lat.insert(lat.end(), mine.begin(), mine.end());
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Workers look at stop only between saves, so a save under way is finished and counted.
    stop = true;
    for (auto& t : ts) t.join();
  }
  // Only successful saves count. The time runs until the workers are joined, so it covers those
  // last saves as well.
  const double ours = static_cast<double>(ok.load()) / (ms_since(t0) / 1000);

  const std::string script = "/tmp/" + tag + "-save.sql";
  {
    // The inner block closes the stream, which flushes the script to disk before pgbench opens it.
    std::ofstream f(script);
    // Both ends of pgbench's random() are included, hence participants - 1: 1000 participants give
    // 0 to 999, matching the seeded suffixes.
    f << "\\set n random(0, " << participants - 1 << ")\n"
      << "SELECT s.id FROM siswa_ujians s JOIN jadwals j ON j.id = s.jadwal_id WHERE j.status_ujian = 1 AND "
         "s.peserta_id = '" << tag << "-p' || :n AND s.status_ujian = 1 ORDER BY s.updated_at DESC LIMIT 1;\n"
      << "SELECT id, soal_id, jadwal_id, banksoal_id FROM jawaban_pesertas WHERE peserta_id = '" << tag
      << "-p' || :n LIMIT 1;\n"
      << "SELECT id, tipe_soal FROM soals WHERE id = '" << tag << "-q0';\n"
      << "WITH a AS (SELECT peserta_id, jadwal_id, banksoal_id FROM siswa_ujians WHERE id = '" << tag
      << "-su' || :n AND status_ujian = 1 FOR SHARE) UPDATE jawaban_pesertas j SET jawab = 'x', answered = true, "
         "updated_at = now() FROM a WHERE j.peserta_id = a.peserta_id AND j.jadwal_id = a.jadwal_id AND "
         "j.banksoal_id = a.banksoal_id AND j.soal_id = '" << tag << "-q0';\n";
  }
  const auto& dc = cfg.Database;
  // The duration is cut to whole seconds for -T, so 2.5 becomes 2.
  const double pgTps =
      bench::pgbench_tps(dc, kPoolSize, 8, "-T " + std::to_string(static_cast<int>(seconds)), script);
  std::remove(script.c_str());
  std::printf("saves: %.0f/s with %d workers over %d participants, p99 %.2f ms, %ld failed\n", ours, kPoolSize,
              participants, p99(lat), failed.load());
  std::printf("pgbench, the same four statements, %d connections: %.0f/s\n", kPoolSize, pgTps);
  // Without a positive pgbench rate there is nothing to divide by and the line is left out. 800
  // saves/s beside 1000 gives 0.80.
  if (pgTps > 0) std::printf("ratio = %.2f (target >= 0.7, p99 < 50 ms)\n", ours / pgTps);

  pqxx::connection c(po.conninfo);
  pqxx::work w(c);
  // Rows are removed in one transaction, those that refer to others first. Options carry no bank
  // id, so they are found by the tag that begins their question's id.
  w.exec("DELETE FROM hasil_ujians WHERE banksoal_id = " + q(bank));
  w.exec("DELETE FROM jawaban_pesertas WHERE banksoal_id = " + q(bank));
  w.exec("DELETE FROM siswa_ujians WHERE banksoal_id = " + q(bank));
  w.exec("DELETE FROM jawaban_soals WHERE soal_id LIKE " + q(tag + "%"));
  w.exec("DELETE FROM soals WHERE banksoal_id = " + q(bank));
  w.exec("DELETE FROM banksoals WHERE id = " + q(bank));
  w.exec("DELETE FROM jadwals WHERE id = " + q(jadwal));
  w.commit();
  return 0;
}
