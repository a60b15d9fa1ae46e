// Server information: public, no guard.
#include <chrono>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/matrix.hpp"

namespace cbt::api {

void NewMatrix(Router& r, const Svc& s) {
  auto service = s.MatrixService;
  r.get("/api/v1/matrix", {},
        plain({std::chrono::milliseconds(15000), BindFail::Bare400, {}},
              [service](Context& ctx, http::Request&) { return service->Index(ctx); }));
}

}  // namespace cbt::api
