// The master-data backup and its restore, in one run against a PostgreSQL cluster:
//  1. a backup of the stored files (BENCH_SMALL small images of BENCH_SMALL_KB each and 100 MB
//     files up to BENCH_FILES_MB in all), BENCH_PESERTAS participants and BENCH_SOALS questions,
//     beside a bare libzip archive of the same files at the same Deflate level (target <= 1.2x),
//     with the peak memory the backup added (target: the payload size plus a fixed margin);
//  2. its restore into an empty database and another storage folder, beside a bare libzip
//     extraction of the same archive (target <= 1.5x), with the database part shown apart (the
//     restore of an archive holding only the payload).
//
//   eval "$(scripts/lib/pg.sh start-test)"      # the databases are made on that cluster
//   ninja -C build-rel backup_bench && build-rel/backup_bench     # from the checkout (db/schema.sql)
//
// BENCH_DIR (default /tmp/cbt-backup-bench; needs about five times BENCH_FILES_MB of free disk),
// BENCH_FILES_MB (1024), BENCH_SMALL (20000), BENCH_SMALL_KB (10), BENCH_PESERTAS (10000),
// BENCH_SOALS (20000), BENCH_SCHEMA (db/schema.sql), BENCH_KEEP (keep the folder); PSQL names the
// psql program (default /usr/lib/postgresql/15/bin/psql).
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_db.hpp"
#include "component/db.hpp"
#include "container/container.hpp"
#include "container/wiring.hpp"
#include "domain/backup.hpp"
#include "domain/soal_repository.hpp"
#include "helper/backup_archive.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/setting_repository.hpp"
#include "service/hub_service.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// An unset or empty variable gives the fallback. Text that does not start with a number makes stol
// throw, which ends the run.
long env_int(const char* k, long fallback) {
  const std::string v = bench::env(k);
  return v.empty() ? fallback : std::stol(v);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  // The caller passes the field with its colon. For "VmRSS:", the colon's prefix and the one
  // character after it are skipped, and stol passes over the blanks and stops before the unit. A
  // field that is not found gives -1.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}
// Starts the peak-memory count again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The SQL goes through a file because psql then sends its statements one by one, which CREATE
// DATABASE needs as it cannot run inside a transaction, and because \i works there. The unnamed
// stream is closed at the end of its statement, so the file is complete before psql reads it.
// ON_ERROR_STOP turns the first failing statement into a non-zero exit, and so into false.
bool psql(const config::DatabaseConf& dc, const std::string& db, const std::string& sql) {
  const std::string file = "/tmp/cbt-backup-bench-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(file) << sql;
  const std::string cmd = "PGOPTIONS='-c client_min_messages=warning' PGPASSWORD='" + dc.Pass + "' " + bench::env("PSQL", "/usr/lib/postgresql/15/bin/psql") +
                          " -X -q -v ON_ERROR_STOP=1 -h '" + dc.Host + "' -p " + dc.Port + " -U '" + dc.User +
                          "' -d '" + db + "' -f " + file + " >/dev/null";
  const bool ok = std::system(cmd.c_str()) == 0;
  fs::remove(file);
  return ok;
}

config::DatabaseConf cluster() {
  config::DatabaseConf dc;
  dc.Host = bench::env("CBT_TEST_DB_HOST");
  dc.Port = bench::env("CBT_TEST_DB_PORT", "5432");
  dc.User = bench::env("CBT_TEST_DB_USER");
  dc.Pass = bench::env("CBT_TEST_DB_PASS");
  return dc;
}

// A database of its own with the schema.
std::string fresh_database(const config::DatabaseConf& dc, const std::string& name) {
  // Drops what an earlier run left under this name, ending sessions still open on it. The result
  // is not looked at here: without the database the schema load below fails, and that ends the
  // program.
  psql(dc, "postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE); CREATE DATABASE " + name + ";");
  const std::string schema = fs::absolute(bench::env("BENCH_SCHEMA", "db/schema.sql")).string();
  if (!psql(dc, name, "\\i " + schema + "\n")) {
    std::fprintf(stderr, "loading the schema into %s failed\n", name.c_str());
    std::exit(1);
  }
  return name;
}

// The server's repositories, helpers and services over one database and storage folder.
struct App {
  // The order matters: the pool and both caches exist before the repositories are built, and the
  // helpers and services are then built from those. Source and destination get the same keys, so
  // the restore runs under the settings that wrote the archive.
  App(const config::DatabaseConf& dc, const std::string& name, const std::string& storage) {
    cfg.Storage.Path = storage;
    cfg.Database.Encrypt = true;
    cfg.Security.BackupKey = "0123456789abcdef";
    cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
    auto c = dc;
    c.Name = name;
    component::PoolOptions po;
    po.conninfo = component::connection_string(c);
    po.max_idle = 2;
    po.max_open = 8;
    db = component::Db(component::Pool::open(po));
    repository::BigCacheOptions co;
    co.sweeper = false;
    repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15), co);
    container::BuildRepositories(repo, db, cfg);
    repo.DbRepository = repository::NewDbRepository(db);
    repo.SettingRepository = repository::NewSettingRepository(db);
    container::BuildHelpers(helper, repo, cfg);
    helper.SettingSingletonHelper = helper::NewSettingSingletonHelper(repo);
    container::BuildServices(svc, repo, helper, cfg, container::BuildHub(repo));
  }
  // Members are destroyed from the last to the first, so the services go before the helpers and
  // repositories they were built from, and the database handle after those.
  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
};

// Small files come first and large ones fill the rest. With the defaults, 20000 files of 10 KB
// count as 195 MB, which leaves 829 MB: eight clips of 100 MB and one of 29. The fixed seed gives
// the same bytes in each run, and being random they hardly shrink under Deflate.
void make_files(const std::string& root, long totalMb, long small, long smallKb) {
  std::mt19937_64 rng(42);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    // Fills whole 8-byte words, so a tail shorter than 8 bytes would stay zero. The sizes asked
    // for here are multiples of 1024 and leave no tail.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const auto v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  };
  // The clips repeat this one block. Deflate looks back only 32 KB, so it does not find the repeat
  // 1 MB earlier and the clips stay as hard to compress as fresh random bytes, without the cost of
  // making them.
  const std::string chunk = random_bytes(1 << 20);
  for (long i = 0; i < small; ++i) {
    const std::string dir = root + "/directory-media-" + std::to_string(i / 500);
    fs::create_directories(dir);
    std::ofstream(dir + "/img-" + std::to_string(i) + ".png", std::ios::binary) << random_bytes(smallKb * 1024);
  }
  // When the small files already reach the total this is zero or negative, and the loop below
  // writes no clip.
  const long bigMb = totalMb - small * smallKb / 1024;
  fs::create_directories(root + "/qorv-video");
  for (long done = 0, n = 0; done < bigMb; ++n) {
    const long mb = std::min(100L, bigMb - done);
    std::ofstream out(root + "/qorv-video/clip-" + std::to_string(n) + ".mp4", std::ios::binary);
    for (long k = 0; k < mb; ++k) out << chunk;
    done += mb;
  }
}

// Everything is written in one transaction that is committed at the end. Banks are saved before
// the questions that carry their ids, and questions before their answers.
void seed_rows(App& app, long pesertas, long soals) {
  const Context ctx = Context::background();
  domain::Tx tx = app.repo.DbRepository->Begin(ctx);
  std::vector<domain::Banksoal> banks(20);
  for (std::size_t i = 0; i < banks.size(); ++i) {
    banks[i].Id = "bank-" + std::to_string(i);
    banks[i].KodeBanksoal = "B" + std::to_string(i);
    banks[i].CreatedAt = NullTime(Time{timeutil::now_us()});
  }
  app.repo.BanksoalRepository->SaveAllTx(ctx, tx, banks);
  std::vector<domain::Peserta> ps;
  for (long i = 0; i < pesertas; ++i) {
    domain::Peserta p;
    p.Id = "p-" + std::to_string(i);
    p.NoUjian = "U-" + std::to_string(i);
    p.Nama = "Peserta nomor " + std::to_string(i);
    p.Password = "pw-" + std::to_string(i);
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    ps.push_back(std::move(p));
  }
  app.repo.PesertaRepository->SaveAllTx(ctx, tx, ps);
  std::vector<domain::Soal> qs;
  std::vector<domain::JawabanSoal> keys;
  for (long i = 0; i < soals; ++i) {
    domain::Soal s;
    s.Id = "s-" + std::to_string(i);
    // Questions go round the 20 banks: question 45 belongs to bank-5, and 20000 questions give
    // each bank 1000.
    s.BanksoalId = banks[static_cast<std::size_t>(i) % banks.size()].Id;
    s.TipeSoal = 1;
    s.Pertanyaan = "<p>Pertanyaan nomor " + std::to_string(i) + " dengan gambar <img src=\"directory-media-1/img-1.png\"></p>";
    s.CreatedAt = NullTime(Time{timeutil::now_us()});
    qs.push_back(std::move(s));
    // Four answers for each question, labelled A to D with A the correct one, so 20000 questions
    // add 80000 rows.
    for (int k = 0; k < 4; ++k) {
      domain::JawabanSoal j;
      j.Id = "o-" + std::to_string(i) + "-" + std::to_string(k);
      j.SoalId = "s-" + std::to_string(i);
      j.TextJawaban = "<p>Pilihan " + std::to_string(k) + "</p>";
      j.Correct = k == 0;
      j.LabelMark = std::string(1, static_cast<char>('A' + k));
      keys.push_back(std::move(j));
    }
  }
  app.repo.SoalRepository->SaveAllTx(ctx, tx, qs);
  app.repo.JawabanSoalRepository->SaveAllTx(ctx, tx, keys);
  tx.Commit();
}

// The same files in the same walk, as a plain libzip archive (Deflate, default level).
void bare_zip(const std::string& root, const std::string& out) {
  // Adding an entry only notes the path. libzip reads, compresses and writes the files inside
  // zip_close, so the time measured around this function is nearly all spent there. The index
  // returned by zip_file_add ties the compression setting to its entry, and level 0 means the
  // default level.
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  const std::string own = fs::path(root).filename().string();
  for (const auto& f : helper::CollectStoredFiles(root, "bench")) {
    zip_source_t* src = zip_source_file(za, f.full_path.c_str(), 0, 0);
    const zip_int64_t i = zip_file_add(za, ("/" + own + "/" + f.rel).c_str(), src, ZIP_FL_ENC_GUESS);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) std::fprintf(stderr, "bare zip failed: %s\n", zip_strerror(za));
}

// Every entry copied out in 64 KB chunks below `dir`, names taken as they stand.
void bare_extract(const std::string& archive, const std::string& dir) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::vector<char> buf(65536);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // Leading slashes have to go: joining a path with an absolute one drops the left side, so
    // "/storage/a.png" would be written at the file system's root and not below dir.
    const fs::path target = fs::path(dir) / name.substr(name.find_first_not_of('/'));
    fs::create_directories(target.parent_path());
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // zip_fread gives 0 at the end of an entry and -1 on an error, and both end the loop.
    for (zip_int64_t got; (got = zip_fread(zf, buf.data(), buf.size())) > 0;)
      if (::write(fd, buf.data(), static_cast<std::size_t>(got)) != got) break;
    ::close(fd);
    zip_fclose(zf);
  }
  zip_discard(za);
}

std::uintmax_t tree_bytes(const std::string& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

}  // namespace

int main() {
  timeutil::init_zone();
  if (bench::env("CBT_TEST_DB_HOST").empty()) {
    std::fprintf(stderr, "set CBT_TEST_DB_HOST, _PORT, _USER, _PASS (eval \"$(scripts/lib/pg.sh start-test)\")\n");
    return 2;
  }
  hai::Install();
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));
  const long totalMb = env_int("BENCH_FILES_MB", 1024), small = env_int("BENCH_SMALL", 20000),
             smallKb = env_int("BENCH_SMALL_KB", 10), pesertas = env_int("BENCH_PESERTAS", 10000),
             soals = env_int("BENCH_SOALS", 20000);
  const std::string dir = bench::env("BENCH_DIR", "/tmp/cbt-backup-bench");
  // Everything in BENCH_DIR is deleted here, and again at the end unless BENCH_KEEP is set, so it
  // has to name a folder that holds nothing else.
  fs::remove_all(dir);
  const std::string storage = dir + "/storage", other = dir + "/data-other", bareOut = dir + "/bare-extract";
  fs::create_directories(storage);
  fs::create_directories(other);
  const auto dc = cluster();
  // The names are fixed, so two runs at the same time on one cluster would drop each other's
  // databases.
  const std::string srcDb = fresh_database(dc, "cbt_bench_backup_src"), dstDb = fresh_database(dc, "cbt_bench_backup_dst");

  std::printf("setting up: %ld MB of files (%ld small of %ld KB), %ld participants, %ld questions\n", totalMb, small,
              smallKb, pesertas, soals);
  make_files(storage, totalMb, small, smallKb);
  // Measured before the backup puts its own files into the storage folder, so it counts the
  // generated files alone.
  const double filesMb = static_cast<double>(tree_bytes(storage)) / (1 << 20);
  double backupSec = 0, bareSec = 0, restoreSec = 0, dbSec = 0, extractSec = 0;
  long baseKb = 0, peakKb = 0;
  std::string archive;
  std::uintmax_t payloadBytes = 0;
  {
    App src(dc, srcDb, storage);
    seed_rows(src, pesertas, soals);

    // Comes after the seeding, whose vectors would otherwise set the peak. The memory added by the
    // backup is then the later VmHWM less this VmRSS.
    reset_peak();
    baseKb = status_kb("VmRSS:");
    auto t0 = Clock::now();
    src.svc.BackupService->Backup(Context::background());
    backupSec = seconds_since(t0);
    // Read before bare_zip runs, as its memory would raise the same peak.
    peakKb = status_kb("VmHWM:");
    // The database is new, so the backup just made is the only one that Find can return.
    archive = storage + "/" + src.repo.BackupRepository->Find(Context::background()).front().Filename;
    // The payload's size comes from the file named like the archive without its last four
    // characters, which must still lie beside it at this point.
    payloadBytes = fs::file_size(archive.substr(0, archive.size() - 4));

    t0 = Clock::now();
    bare_zip(storage, dir + "/bare.zip");
    bareSec = seconds_since(t0);
  }
  {
    // the database part alone: an archive holding only the payload
    helper::ArchiveReader reader(archive);
    // Must live until zip_close: zip_source_buffer with a last argument of 0 keeps a pointer to
    // these bytes without copying or owning them, and they are read only on closing.
    const std::string payload = reader.Read(*reader.payload());
    int err = 0;
    zip_t* za = zip_open((dir + "/payload-only.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_file_add(za, "backup.qorv", zip_source_buffer(za, payload.data(), payload.size(), 0), 0);
    zip_close(za);

    App dst(dc, dstDb, other);
    auto t0 = Clock::now();
    // The full restore is timed first, while the destination database and folder are still empty.
    const auto unwritten = dst.svc.BackupService->Restore(Context::background(), archive).Unwritten;
    restoreSec = seconds_since(t0);
    // the same database work again (every table emptied and filled), without the files
    t0 = Clock::now();
    dst.svc.BackupService->Restore(Context::background(), dir + "/payload-only.zip");
    dbSec = seconds_since(t0);
    if (unwritten) std::printf("warning: %zu stored files not written\n", unwritten);
  }
  auto t0 = Clock::now();
  bare_extract(archive, bareOut);
  extractSec = seconds_since(t0);

  std::printf("backup:   %.2f s  (bare libzip %.2f s, ratio %.2f; target <= 1.20)\n", backupSec, bareSec,
              backupSec / bareSec);
  // Both readings are in kB. With 60000 before and 162400 at the peak, 102400 kB or 100 MB were
  // added, and a payload of 80 MB leaves "payload + 20.0 MB".
  std::printf("          archive %.0f MB of %.0f MB files; payload %.1f MB; peak memory added %.1f MB "
              "(payload + %.1f MB)\n",
              static_cast<double>(fs::file_size(archive)) / (1 << 20), filesMb,
              static_cast<double>(payloadBytes) / (1 << 20), static_cast<double>(peakKb - baseKb) / 1024,
              (static_cast<double>(peakKb - baseKb) * 1024 - static_cast<double>(payloadBytes)) / (1 << 20));
  std::printf("restore:  %.2f s  (bare libzip extraction %.2f s, ratio %.2f; target <= 1.50)\n", restoreSec,
              extractSec, restoreSec / extractSec);
  // The files part is not timed but derived: a restore of 12 s with a database part of 5 s leaves
  // 7 s for the files.
  std::printf("          database part %.2f s, files part %.2f s (ratio to bare extraction %.2f)\n", dbSec,
              restoreSec - dbSec, (restoreSec - dbSec) / extractSec);
  // Both App objects have gone out of scope by now, so this process no longer works on the
  // databases it drops.
  psql(dc, "postgres",
       "DROP DATABASE IF EXISTS " + srcDb + " WITH (FORCE); DROP DATABASE IF EXISTS " + dstDb + " WITH (FORCE);");
  if (bench::env("BENCH_KEEP").empty()) fs::remove_all(dir);
  return 0;
}
