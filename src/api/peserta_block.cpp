// The block message of a deactivation, handed to the live exam hub's block queue.
#include <string>

#include "api/registrars.hpp"

namespace cbt::api {

void QueueBlock(const Hub& hub, const std::string& pesertaId, const std::string& reason) {
  if (!hub) return;
  // The hub's queue is not built in this tree yet: nothing to hand the message to.
  (void)pesertaId;
  (void)reason;
}

}  // namespace cbt::api
