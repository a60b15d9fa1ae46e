// Routes of this resource: none are served yet. The resource's own registrar replaces this file.
#include "api/registrars.hpp"

namespace cbt::api {

void NewJadwalPeserta(Router&, const Svc&, const Authz&, const Mw&) {}

}  // namespace cbt::api
