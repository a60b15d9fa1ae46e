// Start-up and wiring: builds every component once, in a fixed order, installs the HTTP server with
// its global middleware, the front ends and the stored files, lets the registrars add their routes,
// checks the storage folder, loads the role permissions and the settings, and listens.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/registrars.hpp"
#include "component/db.hpp"
#include "component/pool.hpp"
#include "component/statistics.hpp"
#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/setting.hpp"
#include "dto/response.hpp"
#include "reader/jobs/registry.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/setting_repository.hpp"
#include "repository/trash_repository.hpp"
#include "util/banner.hpp"
#include "util/keys.hpp"
#include "util/hai/hai.hpp"
#include "reader/pictures/image.hpp"
#include "reader/pool/parse.hpp"
#include "util/time.hpp"
#include "util/worker_pool.hpp"
#include "container/wiring.hpp"

#ifdef CBT_TEST_LIES
#include "lies/lies.hpp"
#endif

namespace {

using namespace cbt;

[[noreturn]] void fatal(int code, const std::string& text) {
  if (!text.empty()) hai::Plain(text);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(code);
}


// Every connection is a descriptor: the soft limit (often 1,024) goes up to the hard limit.
// Returns the limit in force.
rlim_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur;
}

constexpr rlim_t kWantedOpenFiles = 20000;

// Writes the port listened on to `path` beside it first and renames it into place, so that
// whoever waits for the file (a supervisor, a test harness that asked for port 0) reads it whole.
void write_port_file(const std::string& path, unsigned short port) {
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << port << '\n';
    out.close();
    if (!out) throw std::runtime_error("cannot write SERVER_PORT_FILE " + part);
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) throw std::runtime_error("cannot write SERVER_PORT_FILE " + path + ": " + ec.message());
}

// Descriptors open in this process now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++n;
  return n > 0 ? n - 1 : 0;  // the listing's own
}

// How many client connections the server may hold under the open-file limit: the limit less what
// the rest of the process must always find a descriptor for, so that a request in flight never
// waits for one behind an idle socket. That is what is open now (standard streams, the parse
// workers with their pipes), each I/O thread's event descriptors, the database pool at its open
// size (unbounded: a connection for every request thread there can be), the parse workers again
// (those started ahead and replacements), and a margin for the files and uploads in flight and
// for the connections answered 503 at the budget. 0: no bound (no limit).
std::size_t connection_budget(rlim_t limit, const config::Config& cfg, unsigned io_threads) {
  if (limit == RLIM_INFINITY) return 0;
  const std::size_t threads = cfg.Server.WorkerThreads > 0 ? static_cast<std::size_t>(cfg.Server.WorkerThreads)
                                                           : std::max(4u, std::thread::hardware_concurrency());
  const std::size_t database = cfg.Database.ConnMaxOpenSize > 0 ? static_cast<std::size_t>(cfg.Database.ConnMaxOpenSize)
                                                                : threads + util::WorkerPool::DefaultSpares(threads);
  const std::size_t parse = 4 * static_cast<std::size_t>(std::max<std::int64_t>(cfg.Parse.Workers, 1));
  constexpr std::size_t kFilesAndRefusals = 64;
  const std::size_t reserve = open_descriptors() + 3 * std::size_t{io_threads} + database + parse + kFilesAndRefusals;
  // Below this the server would hardly serve a room; it still takes a few, and the spare
  // descriptor answers what finds the limit reached.
  constexpr std::size_t kFewest = 16;
  const auto total = static_cast<std::size_t>(limit);
  return total > reserve + kFewest ? total - reserve : kFewest;
}

// "Today", schedule times and every local time text are read in the process's own zone (TZ);
// DB_TZ sets only the database sessions' zone. A machine left at UTC while DB_TZ names the
// school's zone offers the schedules of another day's hours, so a zone that differs from DB_TZ's
// (compared by their offsets over a year, so that two names of one zone agree and zones that
// differ only in daylight saving time do not) is warned of at start-up.
void report_zone(const component::Db& db, const std::string& db_tz) {
  const std::string zone = timeutil::zone_name();
  const std::int64_t now = timeutil::now_us() / 1000000;
  const std::string offset = timeutil::utc_offset_text(timeutil::utc_offset_at(now));
  hai::Log(hai::Level::Info, "time zone " + zone + " (" + offset + ")");
  if (db_tz.empty() || db_tz == zone) return;
  component::Stmt s;
  s.once = true;
  std::vector<std::int64_t> at;
  for (int quarter = 0; quarter < 4; ++quarter) {
    at.push_back(now + quarter * 91LL * 24 * 3600);
    s.sql += std::string(quarter ? ", " : "SELECT ") + "EXTRACT(TIMEZONE FROM to_timestamp($" +
             std::to_string(quarter + 1) + "::bigint))::bigint";
    s.params.push_back(std::to_string(at.back()));
  }
  long db_now = 0;
  try {
    const component::Result r = db.on(Context::background().with_timeout(std::chrono::seconds(10))).query(s);
    if (r.size() != 1) return;
    bool same = true;
    for (std::size_t i = 0; i < at.size(); ++i) {
      const auto off = component::field_as<std::int64_t>(r[0][i]);
      if (i == 0) db_now = static_cast<long>(off);
      same = same && off == timeutil::utc_offset_at(at[i]);
    }
    if (same) return;
  } catch (const std::exception& e) {
    hai::Log(hai::Level::Warn, std::string("time zone of DB_TZ not read: ") + e.what());
    return;
  }
  hai::Log(hai::Level::Warn, "time zone " + zone + " (" + offset + ") is not DB_TZ " + db_tz + " (" +
                                 timeutil::utc_offset_text(db_now) + "): today's date and schedule times are read in " +
                                 zone + "; set TZ to the school's zone (Environment=TZ= in the service unit)");
}

// The parse workers' settings. A request waiting on them (for a worker, or for its answer) is
// counted blocked by the request pool, which keeps its other threads serving meanwhile with
// spare threads; so the pool's waiting room is as large as the spares the request pool keeps:
// past it the other routes would start to wait, and the job is refused at once instead.
reader::pool::Settings parse_settings(const config::Config& cfg) {
  reader::pool::Settings s;
  s.executable = "/proc/self/exe";  // this very binary, even once a newer one replaced it on disk
  s.arguments = {std::string(reader::pool::kWorkerFlag)};
  s.workers = static_cast<int>(cfg.Parse.Workers);
  s.memory_bytes = static_cast<std::uint64_t>(cfg.Parse.WorkerMemoryMB) << 20;
  const unsigned request_threads = cfg.Server.WorkerThreads > 0 ? static_cast<unsigned>(cfg.Server.WorkerThreads)
                                                                : std::max(4u, std::thread::hardware_concurrency());
  s.callers = static_cast<int>(util::WorkerPool::DefaultSpares(request_threads));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Worker mode, before anything of the server: no configuration, no database, no socket.
  if (argc > 1 && std::string_view(argv[1]) == reader::pool::kWorkerFlag) {
    timeutil::init_zone();
    reader::jobs::RegisterReaders();
    for (int i = 2; i < argc; ++i)
      if (std::string_view(argv[i]) == reader::pool::kProbesFlag) reader::pool::RegisterProbes();
#ifdef CBT_TEST_LIES
    lies::InstallFromEnvironment();  // the tests' lying build only
#endif
    return reader::pool::WorkerMain(reader::jobs::PrepareReaders);
  }
  // Not dumpable: no other process of the server's uid (a worker taken over among them, were its
  // own confinement to fail) may read or trace its memory, which holds the keys, the database's
  // password and every session's token; and no core file holds them either.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  timeutil::init_zone();
  // A client or log reader that goes away must cost a write error, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  const rlim_t open_files = raise_open_file_limit();

  // 1. configuration
  const config::Config* cfg = config::GetConfig(argc, argv);
  try {
    util::CheckKeys(*cfg);  // the message names the setting, never the key
  } catch (const std::exception& e) {
    fatal(1, e.what());
  }
  if (auto bad = config::CheckServerSettings(*cfg); !bad.empty()) fatal(1, bad);

  // 1b. the parse workers: untrusted markup and documents are read only there
  if (auto bad = config::CheckParseSettings(*cfg); !bad.empty()) fatal(1, bad);
  reader::jobs::RegisterReaders();
  // A picture reads on one place of the workers: it is given the cores of one place.
  reader::pictures::SetPictureThreads(static_cast<int>(config::UsableCores() / std::max<std::int64_t>(1, cfg->Parse.Workers)));
  try {
    reader::pool::Start(parse_settings(*cfg));
  } catch (const std::exception& e) {
    fatal(1, std::string("error starting the parse workers: ") + e.what());
  }

  // 2. the database pool
  auto pool = component::GetDatabaseConnection(cfg->Database);
  component::Db db(pool);
  // The planner's statistics follow tables that fill within minutes (an exam morning's attempts,
  // answers and results) rather than autovacuum's once-a-minute visit.
  component::StatisticsKeeper statistics(db, std::chrono::seconds(5));

  // 3-5. the two caches and the repositories (those that end sessions drop their entries from the
  // general cache)
  container::Repository repo;
  try {
    repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15));
    repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(360LL * 24 * 3600));
  } catch (const std::exception&) {
    fatal(1, "");
  }
  container::BuildRepositories(repo, db, *cfg);
  repo.DbRepository = repository::NewDbRepository(db);
  repo.SettingRepository = repository::NewSettingRepository(db);
  repo.TrashRepository = repository::NewTrashRepository(cfg->Storage.Path);

  // 6. helpers
  container::Helper helper;
  try {
    container::BuildHelpers(helper, repo, *cfg);  // the Google Docs key file is read here
  } catch (const std::exception& e) {
    fatal(1, e.what());
  }
  helper.SettingSingletonHelper = helper::NewSettingSingletonHelper(repo);

  // 7. the hub and the services
  container::Service service;
  auto hub = container::BuildHub(repo);
  container::BuildServices(service, repo, helper, *cfg, hub);

  // 8-9. the HTTP server and its global middleware
  http::ServerOptions opts;
  opts.app_name = std::string("Varnholt CBT ") + util::kVersion;
  opts.write_buffer_size = static_cast<std::size_t>(cfg->Server.WriteBufferSize);
  opts.behind_proxy = cfg->Server.BehindProxy;
  opts.proxy_ip_header = cfg->Server.ProxyIpHeader;
  // Front-end files are answered on the I/O threads themselves, so they get half the machine.
  opts.io_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  // The database pool and the parse workers are built: what they need is known.
  opts.max_connections = connection_budget(open_files, *cfg, opts.io_threads);
  // The AI chat's streams: each holds a thread of their own pool while its provider answers.
  opts.stream_threads = static_cast<unsigned>(cfg->Server.StreamThreads);
  opts.max_body_size = static_cast<std::uint64_t>(cfg->Server.MaxBodySize);
  opts.max_upload_size = static_cast<std::uint64_t>(cfg->Server.MaxUploadSize);
  if (cfg->Server.WorkerThreads > 0) opts.worker_threads = static_cast<unsigned>(cfg->Server.WorkerThreads);
  // The request workers run at the process's own priority unless told otherwise: a school server
  // also runs backups, package upgrades and monitoring at the ordinary niceness, and workers below
  // them would lose the CPU to every one of those. Only the background executors (parse workers,
  // the account imports' hashing) run below the request workers.
  opts.worker_nice = static_cast<int>(cfg->Server.WorkerNice);
  // What the server refuses or sheds before any middleware runs still gets its access-log line.
  if (cfg->Server.LogReqActive) opts.on_refused = http::AccessLogRefused();
  // A size refusal is told in the API's envelope, with what to do.
  opts.error_body = [](std::string_view message) { return dto::NewErrResponse(message); };
  http::Server server(opts);
  http::Router& r = server.router();
  r.use(http::Recovery());
  r.use(http::RequestId());
  r.use(http::Cors());
  r.use(http::Compression());
  if (cfg->Security.RateLimitActive) r.use(http::RateLimiter(cfg->Security.RateLimitMax, cfg->Security.RateLimitExp));
  if (cfg->Server.LogReqActive) r.use(http::AccessLog());

  // 10. JSON lines from here on
  hai::Install();

  // 11. front ends and stored files
  // Front-end files are answered on the I/O thread that read the request: no hand-off.
  http::serve_embedded(r, "stu", "/", cfg->Server.ServerAssetCache);
  http::serve_embedded(r, "adm", "/adm", cfg->Server.ServerAssetCache);
  r.get("/wormhole/*", {}, http::stored_files(cfg->Storage.Path, cfg->Server.ServerAssetCache));

  // 12. the registrars, in their fixed order
  auto guards = middleware::MakeGuards(service, helper);
  container::RegisterRoutes(r, repo, helper, service, *cfg, hub, guards);

  // 13. banner
  util::GoVarnholt();
  if (open_files != RLIM_INFINITY && open_files < kWantedOpenFiles)
    hai::Log(hai::Level::Warn,
             "open-file limit " + std::to_string(open_files) + " is below " + std::to_string(kWantedOpenFiles) +
                 ": at most " + std::to_string(opts.max_connections) +
                 " client connections are held (the rest is kept for the database, files and parse workers); past "
                 "that each new connection closes the longest-idle kept-alive one, else the one whose request "
                 "head has been arriving longest, or is answered 503 with Retry-After when there is neither; "
                 "raise the hard limit (ulimit -Hn, LimitNOFILE)");
  report_zone(db, cfg->Database.Tz);

  // 14. storage folder
  if (!util::CheckLocalSetup(cfg->Storage.Path)) {
    hai::Error(Context::background(), "[ID:storage-setup]",
               "Kami mendeteksi STORAGE_PATH pada file .env tidak diset dengan benar, kami tidak melihat folder "
               "default qorv cbt");
    fatal(55, "");
  }

  // 15. role permissions
  try {
    container::InitRolePermissions(service);
  } catch (const std::exception&) {
    fatal(1, "error initialize authorization checking");
  }

  // 16. settings copy
  try {
    helper.SettingSingletonHelper->Load(Context::background());
  } catch (const std::exception&) {
    fatal(1, "error loading settings into singleton");
  }

  // 17. listen
  try {
    server.listen(cfg->Server.Host, cfg->Server.Port, [&](unsigned short bound) {
      if (!cfg->Server.PortFile.empty()) write_port_file(cfg->Server.PortFile, bound);
    });
  } catch (const std::exception& e) {
    reader::pool::Stop();
    fatal(1, std::string("error when run server:  ") + e.what());
  }
  reader::pool::Stop();
  fatal(1, "error when run server:  server stopped");
}
