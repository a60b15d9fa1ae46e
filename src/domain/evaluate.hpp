#pragma once
// Closing an exam: the attempt is marked finished, every machine-scorable row of its paper is
// scored and one result row is written, all in one transaction.
#include <string>

#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/types.hpp"

namespace cbt::domain {

class EvaluateHelper {
 public:
  virtual ~EvaluateHelper() = default;
  // Closes the attempt `suId` now, in a transaction of its own. An attempt already finished, or
  // one that already has its result, is left as it is and the call succeeds. Throws
  // ErrUjianNotFound for an unknown attempt or schedule, or the failure that rolled it all back.
  virtual void FinishExam(const Context& ctx, const std::string& suId) = 0;
  // The same inside the caller's transaction, with `closedAt` as the closing time (end time,
  // remaining time and duration are measured to it). Commit and rollback stay with the caller;
  // false when nothing was written (finished already, or a result exists).
  virtual bool FinishExamTx(const Context& ctx, Tx& tx, const std::string& suId, const Time& closedAt) = 0;
};

}  // namespace cbt::domain
