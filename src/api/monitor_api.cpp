// Routes of this resource: none are served yet. The resource's own registrar replaces this file.
#include "api/registrars.hpp"

namespace cbt::api {

void NewMonitor(Router&, const Svc&, const Hub&, const Mw&, const Authz&) {}

}  // namespace cbt::api
