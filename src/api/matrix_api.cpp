// Server information: public, no guard.
#include <chrono>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/matrix.hpp"

namespace cbt::api {

void NewMatrix(Router& r, const Svc& s) {
  auto service = s.MatrixService;
  // Answered from memory: on the I/O thread that read the request, without a worker hand-off.
  http::RouteOptions from_memory;
  from_memory.serve_inline = [](const http::Request&) { return true; };
  r.get("/api/v1/matrix", {},
        plain({std::chrono::milliseconds(15000), BindFail::Bare400, {}},
              [service](Context& ctx, http::Request&) { return service->Index(ctx); }),
        from_memory);
}

}  // namespace cbt::api
