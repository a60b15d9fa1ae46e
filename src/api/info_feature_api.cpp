// Feature information: public, no guard.
#include <chrono>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/info_feature.hpp"

namespace cbt::api {

void NewInfoFeature(Router& r, const Svc& s) {
  auto service = s.InfoFeatureService;
  // The deadline is 10 seconds from arrival, shorter than Spec's default of 15, and the handler
  // holds its own copy of the service pointer.
  r.get("/api/v1/info-features", {},
        plain({std::chrono::milliseconds(10000), BindFail::Bare400, {}},
              [service](Context& ctx, http::Request&) { return service->Index(ctx); }));
}

}  // namespace cbt::api
