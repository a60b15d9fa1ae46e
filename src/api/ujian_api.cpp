// Routes of this resource: none are served yet. The resource's own registrar replaces this file.
#include "api/registrars.hpp"

namespace cbt::api {

void NewUjian(Router&, const Svc&, const Mw&) {}

}  // namespace cbt::api
