// Registrars of resources that this release does not serve yet: they add no routes. Each
// resource moves its registrar into its own file when it is built.
#include "api/registrars.hpp"

namespace cbt::api {

void NewBanksoal(Router&, const Svc&, const Validator&, const Mw&, const Authz&) {}
// The parameter types must equal the declaration in registrars.hpp. C++ takes a different list for
// a separate overload, so the declared function would stay without a body and its callers would
// fail to link. The parameters have no names because the empty body reads none of them.
void NewJadwal(Router&, const Svc&, const Validator&, const Mw&, const Authz&) {}
// Authz stands before Mw here, the reverse of NewJadwal; swapping them on this line alone would
// define another overload.
void NewJadwalPeserta(Router&, const Svc&, const Authz&, const Mw&) {}
void NewEventUjian(Router&, const Svc&, const Validator&, const Mw&, const Authz&) {}
void NewGroup(Router&, const Svc&, const Validator&, const Mw&, const Authz&) {}
void NewAuthPeserta(Router&, const Svc&, const Mw&) {}
void NewUjian(Router&, const Svc&, const Mw&) {}
void NewPeserta(Router&, const Svc&, const Validator&, const config::Config&, const Hub&, const Mw&, const Authz&) {}
void NewHasilUjian(Router&, const Svc&, const Mw&, const Authz&) {}
void NewEvaluation(Router&, const Svc&, const Mw&, const Authz&) {}
void NewBanksoalSummary(Router&, const Svc&, const Mw&, const Authz&) {}
void NewSoalSummary(Router&, const Svc&, const Mw&) {}
void NewLedgerPeserta(Router&, const Svc&, const Mw&, const Authz&) {}
void NewToken(Router&, const Svc&, const Mw&, const Authz&) {}
void NewSiswaUjian(Router&, const Svc&, const Mw&, const Authz&) {}
void NewDevice(Router&, const Svc&, const Mw&, const Authz&) {}
// Two parameters share the type Mw, so the compiler cannot tell them apart. By the declaration the
// first is the browser guard and the second the participant guard; a call that swaps them still
// compiles.
void NewConnection(Router&, const container::Repository&, const container::Helper&, const Svc&, const config::Config&, const Hub&, const Mw&, const Mw&) {}
void NewGroupMember(Router&, const Svc&, const Validator&, const Mw&, const Authz&) {}
void NewSesiSchedule(Router&, const Svc&, const Validator&, const Mw&, const Authz&) {}
void NewRoom(Router&, const Svc&, const Mw&, const Authz&) {}
void NewRoomMember(Router&, const Svc&, const Mw&, const Authz&) {}
void NewBackup(Router&, const Svc&, const Mw&, const Authz&) {}
void NewPrompt(Router&, const Svc&, const Mw&, const Authz&, const Validator&) {}
void NewMonitor(Router&, const Svc&, const Hub&, const Mw&, const Authz&) {}

}  // namespace cbt::api
