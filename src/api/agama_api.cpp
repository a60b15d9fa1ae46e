// Religions: the selection list of the provisioned reference rows.
#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/agama.hpp"

namespace cbt::api {

void NewAgama(Router& r, const Svc& s, const Mw& authenticateUser) {
  auto agamas = s.AgamaService;
  r.get("/api/v1/agamas-select", {authenticateUser},
        plain({}, [agamas](Context& ctx, http::Request&) { return agamas->Select(ctx); }));
}

}  // namespace cbt::api
