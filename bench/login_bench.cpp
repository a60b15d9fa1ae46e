// The exam morning's login storm, in one run against a PostgreSQL database:
//  1. BENCH_PARTICIPANTS (default 5000) participants sign in once each through
//     POST /api/v1/token-peserta/generate over BENCH_CONNECTIONS (default 500) concurrent
//     connections; logins per second and p99 latency, beside pgbench running the login's four
//     statements (participant by exam number, device by id, device binding, session digest) with
//     the concurrency the database sees from the server (BENCH_POOL clients) on the same database
//     (targets: >= 0.7 of its rate, p99 < 200 ms);
//  2. the participant token check on a cache hit (what the guard runs on every request), in
//     nanoseconds per call.
//
//   eval "$(scripts/lib/pg.sh start-test)"      # or set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME
//   ninja -C build login_bench && build/login_bench
//
// BENCH_POOL (default 32) database connections of the server; pgbench must be on PATH.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.hpp"
#include "http_conn.hpp"
#include "api/registrars.hpp"
#include "component/db.hpp"
#include "component/pool.hpp"
#include "domain/device.hpp"
#include "domain/peserta.hpp"
#include "domain/setting.hpp"
#include "helper/storage_helper.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/db_repository.hpp"
#include "repository/cache_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "service/auth_peserta_service.hpp"
#include "service/device_service.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset, so BENCH_POOL="" still yields the fallback.
std::string env(const char* k, const char* fallback = "") {
  const char* v = std::getenv(k);
  return v && *v ? v : fallback;
}

// Settings as provisioned for the storm: no once-only rule, no verification, any client.
class FixedSettings : public domain::SettingSingletonHelper {
 public:
  std::string Get(const Context&, const std::string&) override { return ""; }
  void Load(const Context&) override {}
  void Reload(const Context&, const std::string&) override {}
};

// The body is built first because Content-Length needs its size. No Connection header is sent, and
// HTTP/1.1 keeps the connection open by default, so one connection can carry many logins. The
// password must match the one main gives every seeded participant.
std::string login_request(const std::string& no, const std::string& device) {
  const std::string body = json::to_json(dto::AuthPesertaReq{no, "pw-bench", device, ""});
  return "POST /api/v1/token-peserta/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes the vector by value because it sorts it, which leaves the caller's samples in their order.
// The rank is p times the size, cut down to an index: for 5000 samples and p = 0.99 that is
// v[4950]. The min keeps p = 1 on the last element, and an empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// pgbench with the login's statements; transactions per second (0 when it failed).
double pgbench(const config::DatabaseConf& dc, const std::string& prefix, int n, int clients) {
  // A writable array, since mkstemp replaces the six X characters in place; the resulting name is
  // then handed to pgbench and to unlink.
  char path[] = "/tmp/login-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  // random() in pgbench includes both bounds, hence n - 1. The keys are joined in SQL from the
  // prefix and :i, so with prefix lb77 and i = 12 they are lb77-12 and lb77-d12, the same forms
  // main seeds. A change to either form must be made in both places, or the statements match no
  // rows.
  const std::string script =
      "\\set i random(0, " + std::to_string(n - 1) + ")\n"
      "SELECT id, password, status, api_token FROM pesertas WHERE no_ujian = '" + prefix + "-' || :i;\n"
      "SELECT id, device_name, last_verified_at FROM devices WHERE device_id = '" + prefix + "-d' || :i;\n"
      "UPDATE devices SET peserta_id = 'p' || :i WHERE device_id = '" + prefix + "-d' || :i;\n"
      "UPDATE pesertas SET api_token = md5(random()::text) WHERE no_ujian = '" + prefix + "-' || :i;\n";
  if (::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return 0;
  ::close(fd);
  // The transaction count is per client, so the total comes close to one per participant: 5000
  // over 32 clients gives 156 each, 4992 in all. The max keeps at least one when there are more
  // clients than participants.
  const int per_client = std::max(1, n / clients);
  const double tps = bench::pgbench_tps(dc, clients, 4, "-t " + std::to_string(per_client), path);
  ::unlink(path);
  return tps;
}

}  // namespace

int main() {
  timeutil::init_zone();
  if (env("CBT_TEST_DB_HOST").empty()) {
    std::fprintf(stderr, "set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME (eval \"$(scripts/lib/pg.sh start-test)\")\n");
    return 2;
  }
  const int n = std::atoi(env("BENCH_PARTICIPANTS", "5000").c_str());
  const int clients = std::atoi(env("BENCH_CONNECTIONS", "500").c_str());
  const int pool = std::atoi(env("BENCH_POOL", "32").c_str());
  hai::Install();
  // Log lines go to /dev/null, so that writing them to a terminal neither slows the timed logins
  // nor mixes with the results.
  hai::SetOutputFd(::open("/dev/null", O_WRONLY));

  config::Config cfg;
  cfg.Database.Host = env("CBT_TEST_DB_HOST");
  cfg.Database.Port = env("CBT_TEST_DB_PORT", "5432");
  cfg.Database.User = env("CBT_TEST_DB_USER");
  cfg.Database.Pass = env("CBT_TEST_DB_PASS");
  cfg.Database.Name = env("CBT_TEST_DB_NAME");
  cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
  cfg.Server.ServerAssetURL = "http://127.0.0.1";
  component::PoolOptions po;
  po.conninfo = component::connection_string(cfg.Database);
  // The same number is later passed to pgbench as its client count, so both sides of the ratio
  // load the database with equal concurrency.
  po.max_idle = pool;
  po.max_open = pool;
  component::Db db(component::Pool::open(po));

  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000));
  repo.PesertaRepository = repository::NewPesertaRepository(db, cfg, repo.CacheGeneralRepository);
  repo.DbRepository = repository::NewDbRepository(db);
  repo.DeviceRepository = repository::NewDeviceRepository(db);
  repo.SiswaUjianRepository = repository::NewSiswaUjianRepository(db);
  helper.SettingSingletonHelper = std::make_shared<FixedSettings>();
  helper.StorageHelper = helper::NewStorageHelper(cfg);
  svc.DeviceService = service::NewDeviceService(repo, helper);
  // svc already holds the device service here, so the order of these two lines matters.
  svc.AuthPesertaService = service::NewAuthPesertaService(repo, helper, svc);

  // The process id keeps the rows of runs going on at the same time apart, and lets the deletes at
  // the end find just this run's rows.
  const std::string prefix = "lb" + std::to_string(::getpid());
  std::vector<domain::Peserta> people(static_cast<std::size_t>(n));
  const auto now = NullTime(Time{timeutil::now_us()});
  for (int i = 0; i < n; ++i) {
    auto& p = people[static_cast<std::size_t>(i)];
    p.Id = util::NewUUID();
    p.NoUjian = prefix + "-" + std::to_string(i);
    p.Nama = "Siswa";
    p.Password = "pw-bench";
    p.Status = domain::kPesertaActive;
    p.CreatedAt = now;
  }
  const Context bg = Context::background();
  repo.PesertaRepository->SaveAll(bg, people);
  // Devices are saved without a participant, which leaves the binding to the login itself.
  for (int i = 0; i < n; ++i) {
    domain::Device d;
    d.Id = util::NewUUID();
    d.DeviceId = prefix + "-d" + std::to_string(i);
    d.DeviceName = "Lab";
    d.CreatedAt = now;
    repo.DeviceRepository->Save(bg, d);
  }

  auto guards = middleware::MakeGuards(svc, helper);
  http::Server server{http::ServerOptions{}};
  api::NewAuthPeserta(server.router(), svc, guards.AuthenticatePeserta);
  // Port "0" lets the system pick a free port, and start returns the one chosen. The routes are
  // registered before this point.
  const unsigned short port = server.start("127.0.0.1", "0");

  // 1. The storm: every participant once, `clients` at a time.
  std::atomic<int> next{0}, ok{0}, failed{0};
  // One vector per thread, sized before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<std::string> tokens(static_cast<std::size_t>(n));
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      bench::Conn conn(port);
      // fetch_add hands out each number once, so no participant signs in twice and no two threads
      // write the same tokens slot. Each thread stops on its first number at or above n; with 5000
      // participants and 500 threads the counter ends at 5500.
      for (int i; (i = next.fetch_add(1)) < n;) {
        const auto s = Clock::now();
        const int st = conn.round_trip(login_request(prefix + "-" + std::to_string(i), prefix + "-d" + std::to_string(i)));
        // The sample is taken before the reply is parsed, so JSON work stays out of it. Failed
        // logins are timed too.
        lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (st == 200) {
          ++ok;
          auto v = json::parse(conn.body_);
          if (v && v->is_object()) tokens[static_cast<std::size_t>(i)] = std::string(v->at("data").at("token").get_string());
        } else {
          ++failed;
        }
      }
    });
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  // Counts successful logins alone, while elapsed spans all of them, so failures lower the rate.
  const double rate = ok / elapsed;
  // Runs once the storm is over, so the two loads don't compete, and before the deletes, since it
  // needs the seeded rows.
  const double tps = pgbench(cfg.Database, prefix, n, pool);
  std::printf("login storm: %d participants, %d connections: %.0f logins/s, p50 %.1f ms, p99 %.1f ms (%d failed)\n",
              n, clients, rate, percentile(all, 0.5), percentile(all, 0.99), failed.load());
  std::printf("pgbench, the same four statements, %d clients: %.0f tps; ratio %.2f (target >= 0.7)\n", pool, tps,
              tps > 0 ? rate / tps : 0.0);

  // 2. The token check on a cache hit.
  std::string token;
  // Any issued token will do, and the last non-empty one is kept. If every login failed, the
  // second measurement is skipped.
  for (const auto& t : tokens)
    if (!t.empty()) token = t;
  if (!token.empty()) {
    constexpr int kCalls = 200000;
    // Summing the id lengths and printing the result keeps the compiler from dropping the calls.
    // The printed figure is the length of one id: 36 characters over 200000 calls sum to 7200000,
    // which prints as 36.
    std::size_t sink = 0;
    const auto s = Clock::now();
    for (int i = 0; i < kCalls; ++i) sink += svc.AuthPesertaService->ValidateToken(bg, token).Id.size();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - s).count() / kCalls;
    std::printf("token check on a cache hit: %.0f ns per call (%zu)\n", ns, sink / kCalls);
  }

  server.stop();
  // The hyphen before % matters: lb77-% matches lb77-d12 but not lb771-d12 from another run.
  db.on(bg).exec(component::sql("DELETE FROM devices WHERE device_id LIKE ?", prefix + "-%"));
  db.on(bg).exec(component::sql("DELETE FROM pesertas WHERE no_ujian LIKE ?", prefix + "-%"));
  return 0;
}
