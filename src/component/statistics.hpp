#pragma once
// Planner statistics kept in step with tables that grow faster than autovacuum looks at them.
//
// PostgreSQL plans a prepared statement from the statistics of the moment and keeps the plan until
// the table is analyzed again. An exam morning grows the attempts, answers and results from
// nothing to thousands of rows within a minute, while autovacuum visits a database once a minute
// and not at all before it has a first statistics round to go by. A session that cached its plan
// while the attempts were a few hundred rows found one participant's attempt through the index of
// the whole schedule and read every attempt before his, enrolment after enrolment, until that
// visit: the first minute of the sign-ins ran at a fraction of its speed, on some mornings and not
// others, depending on how large the table was when each session made its plan.
//
// So a table is analyzed as soon as it holds at least kAnalyzeFromRows rows and twice as many as
// its statistics describe (or has none): a table of n rows is analyzed about log2(n) times while
// it grows, each time on a sample of bounded size, and every plan made from the older picture is
// made anew. Autovacuum's own schedule goes on beside it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "component/db.hpp"
#include "util/context.hpp"

namespace cbt::component {

inline constexpr std::int64_t kAnalyzeFromRows = 50;

// Analyzes every table of the database's schemas that this role may analyze and that has grown as
// above, answering their names (schema.table), smallest first. A table that an analysis or a
// vacuum is working on is left for the next call.
std::vector<std::string> AnalyzeGrownTables(const Db& db, const Context& ctx);

// Runs AnalyzeGrownTables every `every` on a thread of its own, from construction until the
// keeper is destroyed. A failed round is logged (at most once a minute) and the next one runs as
// planned; a round waits for a pool connection like any statement.
class StatisticsKeeper {
 public:
  StatisticsKeeper(Db db, std::chrono::milliseconds every);
  ~StatisticsKeeper();
  StatisticsKeeper(const StatisticsKeeper&) = delete;
  StatisticsKeeper& operator=(const StatisticsKeeper&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cbt::component
