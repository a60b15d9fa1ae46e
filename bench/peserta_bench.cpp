// Participants and devices, in one run against a PostgreSQL database:
//  1. the participant workbook import of 10,000 rows (reading, checks, sealing the passwords and
//     the chunked insert), its time and the process's peak memory, beside a bare COPY of the same
//     rows into the same table (target: import <= 5x COPY);
//  2. device registrations per second over HTTP with 500 concurrent clients (each registration is
//     the device lookup and its update), beside pgbench running the same two statements with the
//     same number of database connections (target: >= 0.6 of pgbench).
//
//   eval "$(scripts/lib/pg.sh start-test)"      # or set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME
//   ninja -C build peserta_bench && build/peserta_bench
//
// BENCH_SECONDS (default 10) per throughput measurement, BENCH_CLIENTS (default 500).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "reader/jobs/registry.hpp"
#include "bench_db.hpp"
#include "api/registrars.hpp"
#include "http_conn.hpp"
#include "component/db.hpp"
#include "component/pool.hpp"
#include "domain/peserta.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/db_repository.hpp"
#include "repository/agama_repository.hpp"
#include "repository/cache_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/jurusan_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/setting_repository.hpp"
#include "service/device_service.hpp"
#include "service/peserta_service.hpp"
#include "service/setting_service.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;
using bench::Conn;

// Row count of both the workbook and the COPY, so their times compare directly; each set is
// written once, leaving 20,000 rows in pesertas until the clean-up.
constexpr int kRows = 10000;
// Used for the database pool, the server's request threads and pgbench's connections alike.
// Changing it in one place only would make the throughput ratio compare unequal numbers of
// connections.
constexpr int kPoolSize = 64;

// A variable set to an empty string counts as absent and yields the fallback, which is why main
// can test the host with empty().
std::string env(const char* k, const char* fallback = "") {
  const char* v = std::getenv(k);
  return v && *v ? v : fallback;
}

// ru_maxrss is in KiB on Linux and is a high-water mark that never falls. A difference of two
// readings therefore shows only growth beyond the earlier peak, and is 0 when the work in between
// fits into memory the process had already reached.
long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Builds the rows for the COPY; the workbook borrows their session, name and password. Sessions
// cycle through 1, 2, 3 (row 0 gets 1, row 4 gets 2), and the index after the prefix keeps the
// exam numbers distinct.
std::vector<domain::Peserta> rows_of(const std::string& prefix, const std::string& agama, const std::string& jurusan) {
  std::vector<domain::Peserta> out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    domain::Peserta p;
    p.Id = util::NewUUID();
    p.Sesi = 1 + i % 3;
    p.NoUjian = prefix + std::to_string(i);
    p.AgamaId = agama;
    p.JurusanId = jurusan;
    p.Nama = "Peserta Ujian " + std::to_string(i);
    p.Password = util::GenerateRandomString(6);
    p.Status = 1;
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

int main() {
  timeutil::init_zone();
  reader::jobs::RegisterReaders();  // the workbook is read in process, as a parse worker reads it
  if (env("CBT_TEST_DB_HOST").empty()) {
    std::fprintf(stderr, "set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME (eval \"$(scripts/lib/pg.sh start-test)\")\n");
    return 2;
  }
  const double seconds = std::atof(env("BENCH_SECONDS", "10").c_str());
  const int clients = std::atoi(env("BENCH_CLIENTS", "500").c_str());
  hai::Install();
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));

  config::DatabaseConf dc;
  dc.Host = env("CBT_TEST_DB_HOST");
  dc.Port = env("CBT_TEST_DB_PORT", "5432");
  dc.User = env("CBT_TEST_DB_USER");
  dc.Pass = env("CBT_TEST_DB_PASS");
  dc.Name = env("CBT_TEST_DB_NAME");
  const std::string conninfo = component::connection_string(dc);
  component::PoolOptions po;
  po.conninfo = conninfo;
  po.max_idle = kPoolSize;
  po.max_open = kPoolSize;
  component::Db db(component::Pool::open(po));
  // A connection outside the pool for set-up, COPY and clean-up, so these take none of the pool's
  // slots.
  pqxx::connection raw(conninfo);
  // Runs one statement in a transaction of its own. The commit makes its rows visible to the
  // pool's connections, which the import depends on; if the statement throws, the transaction
  // rolls back. The text is sent as it is, so callers build it from ids and the tag made in this
  // run.
  auto exec = [&](const std::string& text) {
    pqxx::work w(raw);
    w.exec(text);
    w.commit();
  };

  config::Config cfg;
  cfg.Security.DbTextKey = util::GenerateRandomString(32);
  container::Repository repo;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000));
  repo.PesertaRepository = repository::NewPesertaRepository(db, cfg, repo.CacheGeneralRepository);
  repo.DbRepository = repository::NewDbRepository(db);
  repo.AgamaRepository = repository::NewAgamaRepository(db);
  repo.JurusanRepository = repository::NewJurusanRepository(db);
  repo.DeviceRepository = repository::NewDeviceRepository(db);
  repo.SettingRepository = repository::NewSettingRepository(db);
  // Order matters from here: the helper is made from the filled repositories, and the services
  // from both.
  container::Helper helper;
  helper.SettingSingletonHelper = helper::NewSettingSingletonHelper(repo);
  container::Service svc;
  svc.PesertaService = service::NewPesertaService(repo, helper, cfg);
  svc.DeviceService = service::NewDeviceService(repo, helper);
  svc.SettingService = service::NewSettingService(repo, helper, cfg);

  // ---- 1. the workbook import beside COPY
  const std::string tag = "bench-" + util::GenerateRandomString(6) + "-";
  // The workbook names these two rows by their codes (tag + "A", tag + "J"), the COPY by their
  // ids, so both must be committed before either load starts.
  const std::string agama = util::NewUUID(), jurusan = util::NewUUID();
  exec("INSERT INTO agamas (id, kode, nama) VALUES ('" + agama + "', '" + tag + "A', 'Bench')");
  exec("INSERT INTO jurusans (id, kode, nama) VALUES ('" + jurusan + "', '" + tag + "J', 'Bench')");
  // COPY numbers start with tag + "x" and the workbook's with tag + "i", so the two sets do not
  // collide in one table, while the shared tag lets a single DELETE remove both.
  const auto rows = rows_of(tag + "x", agama, jurusan);
  const std::string book = "/tmp/" + tag + "pesertas.xlsx";
  {
    util::xlsx::Writer w;
    auto& sh = w.sheet(0);
    const char* head[] = {"sesi", "no_ujian", "nama", "password", "jurusan", "agama"};
    for (int c = 0; c < 6; ++c) sh.set_text(0, c, head[c]);
    // Sheet row 0 holds the headings, so participant i goes to row i + 1: participant 0 to row 1,
    // participant 9999 to row 10000.
    for (int i = 0; i < kRows; ++i) {
      const auto& p = rows[static_cast<std::size_t>(i)];
      sh.set_number(i + 1, 0, static_cast<double>(p.Sesi));
      sh.set_text(i + 1, 1, tag + "i" + std::to_string(i));
      sh.set_text(i + 1, 2, p.Nama);
      sh.set_text(i + 1, 3, p.Password);
      sh.set_text(i + 1, 4, tag + "J");
      sh.set_text(i + 1, 5, tag + "A");
    }
    w.save(book);
  }
  // Read after the rows and the workbook are built, so their memory is already part of this peak
  // and the printed increase covers only what the import adds above it.
  const long rssBefore = peak_kib();
  auto t0 = Clock::now();
  svc.PesertaService->StoreFromExcel(Context::background(), book);
  const double importSec = seconds_since(t0);
  const long rssAfter = peak_kib();

  t0 = Clock::now();
  {
    pqxx::work w(raw);
    // The column list must keep the order of the tuple below, since values are matched to columns
    // by position.
    pqxx::stream_to copy(w, "pesertas",
                         std::vector<std::string>{"id", "sesi", "no_ujian", "agama_id", "jurusan_id", "nama", "password",
                                                  "status", "antiblock", "created_at"});
    // Formatted once for all rows, so the timed loop does not repeat the conversion 10,000 times.
    const std::string now = timeutil::pg_utc(timeutil::now_us());
    for (const auto& p : rows)
      copy << std::make_tuple(p.Id, p.Sesi, p.NoUjian, p.AgamaId, p.JurusanId, p.Nama, p.Password, p.Status, false, now);
    // Ends the COPY and reports its errors; the transaction cannot commit while the stream is
    // still open. The commit falls inside the timed span.
    copy.complete();
    w.commit();
  }
  const double copySec = seconds_since(t0);
  std::printf("participant import, %d rows: %.3f s (peak memory %.1f MiB, +%.1f MiB during the import)\n", kRows,
              importSec, rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0);
  std::printf("bare COPY of the same rows:   %.3f s\n", copySec);
  std::printf("import / COPY = %.2f (target <= 5)\n\n", importSec / copySec);
  // Participants go first because they hold the ids of the two rows deleted next.
  exec("DELETE FROM pesertas WHERE no_ujian LIKE '" + tag + "%'");
  exec("DELETE FROM agamas WHERE id = '" + agama + "'");
  exec("DELETE FROM jurusans WHERE id = '" + jurusan + "'");
  std::remove(book.c_str());

  // ---- 2. device registrations beside pgbench
  for (int i = 0; i < clients; ++i)
    svc.DeviceService->Store(Context::background(), tag + std::to_string(i), "Windows", "EB", "127.0.0.1");
  http::ServerOptions opts;
  opts.worker_threads = kPoolSize;
  http::Server server(opts);
  const auto guards = middleware::MakeGuards(svc, helper);
  api::NewDevice(server.router(), svc, guards.AuthenticateUser, guards.AuthorizationCheck);
  // Port "0" lets the system pick a free one; start returns the port the clients then connect to.
  const unsigned short port = server.start("127.0.0.1", "0");

  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // The clock starts before the clients do and is read after they are joined, so requests
  // finishing after the stop count together with the time they took.
  t0 = Clock::now();
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      // Client i sends the device id stored for it above, so the lookup finds an existing row. The
      // index is captured by value because the loop moves on while the thread runs.
      const std::string body = R"({"device_id":")" + tag + std::to_string(i) + R"(","device_os":"Windows","device_name":"EB"})";
      const std::string req = "POST /api/v1/qorv-browser/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      Conn c(port);
      while (!stop.load(std::memory_order_relaxed)) {
        const int st = c.round_trip(req);
        (st == 200 ? ok : failed).fetch_add(1, std::memory_order_relaxed);
        // A status of 0 is counted as one failure and ends this client; after other statuses it
        // carries on.
        if (st == 0) return;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double ours = static_cast<double>(ok.load()) / seconds_since(t0);
  // Stopped before pgbench starts, so the two loads do not compete.
  server.stop();

  const std::string script = "/tmp/" + tag + "devices.sql";
  {
    std::ofstream f(script);
    // random() includes both ends: 500 clients give 0 to 499, and n = 7 addresses the device whose
    // id is the tag followed by 7, the same rows the HTTP clients used. The inner block closes the
    // file before pgbench reads it.
    f << "\\set n random(0, " << clients - 1 << ")\n"
      << "SELECT id, peserta_id, device_id, device_os, device_name, ip_address, out_count, last_verified_at, "
         "created_at FROM devices WHERE device_id = '" << tag << "' || :n LIMIT 1;\n"
      << "UPDATE devices SET peserta_id = peserta_id, device_id = '" << tag
      << "' || :n, device_os = 'Windows', device_name = 'EB', ip_address = '127.0.0.1', out_count = 0, "
         "last_verified_at = NULL, created_at = now() WHERE device_id = '" << tag << "' || :n;\n";
  }
  // The duration is cut to whole seconds: with BENCH_SECONDS=2.5 the clients run 2.5 s and pgbench
  // 2 s. Both figures are rates, so they still compare.
  const double pgTps =
      bench::pgbench_tps(dc, kPoolSize, 8, "-T " + std::to_string(static_cast<int>(seconds)), script);
  std::remove(script.c_str());
  exec("DELETE FROM devices WHERE device_id LIKE '" + tag + "%'");

  std::printf("device registrations, %d clients: %.0f/s (%ld ok, %ld failed)\n", clients, ours, ok.load(),
              failed.load());
  std::printf("pgbench, the same two statements, %d connections: %.0f/s\n", kPoolSize, pgTps);
  // Without a pgbench figure there is nothing to divide by and no ratio is printed. Targets are
  // only printed here; missing one does not change the exit code.
  if (pgTps > 0) std::printf("ratio = %.2f (target >= 0.6)\n", ours / pgTps);
  return 0;
}
