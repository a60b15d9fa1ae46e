#include "component/statistics.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/hai/hai.hpp"

namespace cbt::component {

namespace {

using Clock = std::chrono::steady_clock;

// A round never holds a connection for long: the analyses of one round together take well under
// a second on tables of a school's size.
constexpr auto kRoundTimeout = std::chrono::seconds(60);
constexpr auto kFailureLogEvery = std::chrono::minutes(1);

}  // namespace

std::vector<std::string> AnalyzeGrownTables(const Db& db, const Context& ctx) {
  // reltuples is what the planner was last told (-1: never); n_live_tup is the count of now. A
  // table vacuumed but never analyzed knows its size but nothing of its columns. Temporary tables
  // belong to their sessions. A table being analyzed or vacuumed right now is left for the next
  // round. The names come quoted from the catalogue. Each ANALYZE is a statement of its own on the
  // pool (no transaction held over several); one that meets an autovacuum's lock all the same
  // waits at most until PostgreSQL cancels the autovacuum for it.
  const auto grown = db.on(ctx).query(
      sql("SELECT format('%I.%I', s.schemaname, s.relname) FROM pg_stat_user_tables s "
          "JOIN pg_class c ON c.oid = s.relid "
          "WHERE s.n_live_tup >= ? AND c.relpersistence <> 't' "
          "AND (c.reltuples < 0 OR s.n_live_tup >= 2 * c.reltuples "
          "OR (s.last_analyze IS NULL AND s.last_autoanalyze IS NULL)) "
          "AND (pg_has_role(c.relowner, 'USAGE') OR (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)) "
          "AND NOT EXISTS (SELECT 1 FROM pg_stat_progress_analyze a WHERE a.relid = s.relid) "
          "AND NOT EXISTS (SELECT 1 FROM pg_stat_progress_vacuum v WHERE v.relid = s.relid) "
          "ORDER BY s.n_live_tup, 1",
          kAnalyzeFromRows));
  std::vector<std::string> names;
  names.reserve(grown.size());
  for (const auto& row : grown) names.push_back(field_as<std::string>(row[0]));
  for (const auto& name : names) {
    Stmt analyze = sql("ANALYZE " + name);
    analyze.once = true;
    db.on(ctx).exec(analyze);
  }
  return names;
}

struct StatisticsKeeper::State {
  Db db;
  std::chrono::milliseconds every;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

StatisticsKeeper::StatisticsKeeper(Db db, std::chrono::milliseconds every) : state_(std::make_unique<State>()) {
  state_->db = std::move(db);
  state_->every = every;
  state_->thread = std::thread([s = state_.get()] {
    std::optional<Clock::time_point> last_failure_log;
    std::unique_lock lock(s->m);
    while (!s->cv.wait_for(lock, s->every, [&] { return s->stop; })) {
      lock.unlock();
      try {
        AnalyzeGrownTables(s->db, Context::background().with_timeout(kRoundTimeout));
      } catch (const std::exception& e) {
        const auto now = Clock::now();
        if (!last_failure_log || now - *last_failure_log >= kFailureLogEvery) {
          hai::Log(hai::Level::Warn, "[DB STATISTICS] analyzing the grown tables failed", {{"error", e.what()}});
          last_failure_log = now;
        }
      }
      lock.lock();
    }
  });
}

StatisticsKeeper::~StatisticsKeeper() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace cbt::component
