// Routes of this resource: none are served yet. The resource's own registrar replaces this file.
#include "api/registrars.hpp"

namespace cbt::api {

void NewConnection(Router&, const container::Repository&, const container::Helper&, const Svc&, const config::Config&, const Hub&, const Mw&, const Mw&) {}

}  // namespace cbt::api
