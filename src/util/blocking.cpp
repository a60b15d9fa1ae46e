#include "util/blocking.hpp"

#include "util/worker_pool.hpp"

namespace cbt::util {

namespace {
// Scopes nest (a bounded executor's wait inside a parse job's, say): only the outermost counts.
thread_local int t_depth = 0;
}  // namespace

// On a thread of a WorkerPool the pool counts this thread blocked and keeps its others runnable;
// elsewhere a blocking stretch changes nothing.
BlockingScope::BlockingScope() {
  if (t_depth++ > 0) return;
  if (WorkerPool* pool = WorkerPool::Current()) {
    pool->enter_blocking();
    pool_ = pool;
  }
}

BlockingScope::~BlockingScope() {
  --t_depth;
  if (pool_) static_cast<WorkerPool*>(pool_)->leave_blocking();
}

}  // namespace cbt::util
