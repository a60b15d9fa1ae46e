// Access-control throughput, in one run against a PostgreSQL database:
//  1. sign-ins per second with 16 concurrent clients, beside the machine's bcrypt limit measured
//     here (cores / the time of one hash at the stored cost), printed as a ratio (target >= 0.9);
//  2. requests per second of an envelope route behind the administrator token guard and the
//     permission guard (token found in the cache), beside the same route without guards (target
//     >= 0.7); the permission-checked menu list (one query per request) is printed beside them.
//
//   eval "$(scripts/lib/pg.sh start-test)"      # or set CBT_TEST_DB_HOST, _PORT, _USER, _PASS, _NAME
//   ninja -C build auth_bench && build/auth_bench
//
// BENCH_SECONDS (default 10) per measurement, BENCH_CONNECTIONS (default 32) for the route runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "bench_db.hpp"
#include "http_conn.hpp"
#include "api/registrars.hpp"
#include "component/db.hpp"
#include "component/pool.hpp"
#include "domain/user.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/db_repository.hpp"
#include "repository/access_token_repository.hpp"
#include "repository/cache_repository.hpp"
#include "repository/menu_repository.hpp"
#include "repository/role_menu_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/auth_service.hpp"
#include "service/menu_service.hpp"
#include "service/role_menu_service.hpp"
#include "service/user_service.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace cbt;
using Clock = std::chrono::steady_clock;
using bench::Conn;

using bench::env;

struct Run {
  double per_second = 0;
  long ok = 0, failed = 0;
};

// `clients` threads, each on its own connection, repeat the request for `seconds`.
Run hammer(unsigned short port, const std::string& request, int clients, double seconds) {
  std::atomic<long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      Conn c(port);
      while (!stop.load(std::memory_order_relaxed)) {
        int st = c.round_trip(request);
        if (st == 200)
          ok.fetch_add(1, std::memory_order_relaxed);
        else
          failed.fetch_add(1, std::memory_order_relaxed);
        if (st == 0) return;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double el = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(ok.load()) / el, ok.load(), failed.load()};
}

std::string get(const std::string& path, const std::string& token = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

}  // namespace

int main() {
  auto opened = bench::open_test_db(32, 64);
  if (!opened) return 2;
  component::Db db = *opened;
  const double seconds = std::atof(env("BENCH_SECONDS", "10").c_str());
  const int connections = std::atoi(env("BENCH_CONNECTIONS", "32").c_str());

  container::Repository repo;
  repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000));
  repo.UserRepository = repository::NewUserRepository(db);
  repo.AccessTokenRepository = repository::NewAccessTokenRepository(db, repo.CacheGeneralRepository);
  repo.MenuRepository = repository::NewMenuRepository(db);
  repo.RoleMenuRepository = repository::NewRoleMenuRepository(db);
  repo.DbRepository = repository::NewDbRepository(db);
  container::Helper helper;
  container::Service svc;
  svc.AuthService = service::NewAuthService(repo);
  svc.UserService = service::NewUserService(repo);
  svc.MenuService = service::NewMenuService(repo);
  svc.RoleMenuService = service::NewRoleMenuService(repo);
  svc.RoleMenuService->Init(Context::background());

  // A head master with a password hashed at the accounts' cost.
  const std::string password = "bench-" + util::GenerateRandomString(12);
  domain::User u;
  u.Id = util::NewUUID();
  u.Name = "Bench";
  u.Email = "bench-" + u.Id + "@bench.test";
  u.Password = util::HashPassword(password);
  u.Role = domain::kRoleHeadMaster;
  repo.UserRepository->Save(Context::background(), u);

  auto g = middleware::MakeGuards(svc, helper);
  http::Server server{http::ServerOptions{}};
  auto& r = server.router();
  api::NewAuth(r, svc, g.AuthenticateUser, g.AuthenticateBrowser);
  api::NewMenu(r, svc, g.AuthenticateUser, g.AuthorizationCheck);
  auto envelope = api::plain({}, [](Context&, http::Request&) {
    return std::map<std::string, std::string>{{"APP_NAME", "Varnholt CBT"}, {"LOGIN_ONCE_ATIME", "N"}};
  });
  r.get("/bench/envelope", {}, envelope);
  r.get("/bench/guarded", {g.AuthenticateUser, g.AuthorizationCheck("0002A")}, envelope);
  const unsigned short port = server.start("127.0.0.1", "0");

  // 1. the bcrypt limit: one verification at the stored cost, median of five, on one core
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    util::VerifyPassword(password, u.Password);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double limit = cores / times[2];

  const std::string body = json::to_json(dto::AuthReq{u.Email, password});
  const std::string login = "POST /api/v1/token/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                            "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Run signins = hammer(port, login, 16, seconds);
  // Other work on the machine takes cores from the sign-ins but not from the single hash above.
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::printf("load average during the run: %s", line);
    std::fclose(f);
  }
  std::printf("bcrypt: %.1f ms per hash (cost %d), %u cores -> limit %.2f sign-ins/s\n", times[2] * 1000,
              util::kBcryptAccountCost, cores, limit);
  {
    // The same hashes on 16 plain threads right after: what this machine gives at this moment,
    // without HTTP and database, to tell the server's overhead from other load on the machine.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&] {
        while (!stop) {
          util::VerifyPassword(password, u.Password);
          ++done;
        }
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
    stop = true;
    for (auto& t : ts) t.join();
    const double rate = done / std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("bcrypt alone, 16 threads: %.2f/s   sign-ins / that: %.3f\n", rate, signins.per_second / rate);
  }
  std::printf("sign-ins, 16 clients: %.2f/s (%ld ok, %ld failed)   ratio %.3f (target >= 0.9)\n",
              signins.per_second, signins.ok, signins.failed, signins.per_second / limit);

  // 2. guarded vs unguarded, with the token's account in the cache
  std::string token;
  {
    Conn c(port);
    if (c.round_trip(login) == 200) {
      auto p = c.body_.find("\"token\":\"");
      if (p != std::string::npos) token = c.body_.substr(p + 9, 64);
    }
  }
  if (token.size() != 64) {
    std::fprintf(stderr, "no token from the sign-in\n");
    return 1;
  }
  {
    // the guards' own work per request, on one thread and without HTTP
    const int n = std::atoi(env("BENCH_GUARD_LOOPS", "20000").c_str());
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto ud = svc.AuthService->ValidateToken(Context::background(), token);
      svc.AuthService->AuthorizationCheck(Context::background(), ud.Role, "0002A");
    }
    std::printf("guards alone: %.2f us per request\n",
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n);
  }
  hammer(port, get("/bench/guarded", token), connections, 1);  // warm-up
  Run plain = hammer(port, get("/bench/envelope"), connections, seconds);
  Run guarded = hammer(port, get("/bench/guarded", token), connections, seconds);
  Run menus = hammer(port, get("/api/v1/menus", token), connections, seconds);
  std::printf("envelope route, no guard:            %10.0f req/s (%ld failed)\n", plain.per_second, plain.failed);
  std::printf("envelope route, token + permission:  %10.0f req/s (%ld failed)   ratio %.3f (target >= 0.7)\n",
              guarded.per_second, guarded.failed, guarded.per_second / plain.per_second);
  std::printf("menu list, token + permission:       %10.0f req/s (%ld failed)\n", menus.per_second, menus.failed);

  server.stop();
  db.on(Context::background()).exec(component::sql("DELETE FROM personal_access_tokens WHERE tokenable_id = ?", u.Id));
  db.on(Context::background()).exec(component::sql("DELETE FROM users WHERE id = ?", u.Id));
  return 0;
}
