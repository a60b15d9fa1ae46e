// Routes of this resource: none are served yet. The resource's own registrar replaces this file.
#include "api/registrars.hpp"

namespace cbt::api {

void NewBanksoalSummary(Router&, const Svc&, const Mw&, const Authz&) {}

}  // namespace cbt::api
