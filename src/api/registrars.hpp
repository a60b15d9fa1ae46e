/*
 * Declares the functions that add each resource's routes to the router, and the short type names
 * their signatures share. Start-up passes in the router, the service container and whatever
 * guards, configuration or hub a resource needs; a registrar copies what its handlers use, since
 * they run after it has returned. Mw is a finished guard, while Authz is a factory that turns a
 * permission code such as "0001A" into one. The parameter order differs between registrars, so
 * check the declaration before writing a call or a definition.
 */
#pragma once
// The route registrars, one per resource, called by start-up in a fixed order.
#include "config/config.hpp"
#include "container/container.hpp"
#include "http/router.hpp"
#include "middleware/guards.hpp"

namespace cbt::service {
// A forward declaration is enough because Hub below is only a shared_ptr to it. A source file that
// calls the hub's methods includes service/hub_service.hpp itself.
class HubService;
}

namespace cbt::api {

// The shared request validator has no state of its own; the rules live in the field tables.
struct Validator {};

using Router = http::Router;
using Svc = container::Service;
using Mw = http::Middleware;
using Authz = std::function<http::Middleware(const std::string&)>;
using Hub = std::shared_ptr<service::HubService>;

// Both guards have the type Mw, so swapping the arguments compiles without a warning and puts the
// wrong guard on the routes.
void NewAuth(Router&, const Svc&, const Mw& authenticateUser, const Mw& authenticateBrowser);
void NewSoal(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
// The configuration gives the restore route its upload limit and storage folder.
void NewBanksoal(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&,
                 const config::Config& cfg);
void NewJadwal(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
// Authz comes before the guard here, unlike in the neighbouring declarations.
void NewJadwalPeserta(Router&, const Svc&, const Authz&, const Mw& authenticateUser);
void NewEventUjian(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewGroup(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
// Takes the participants' guard instead of the users' one, and no Authz, so permission codes
// cannot be asked for through these parameters. NewUjian has the same shape.
void NewAuthPeserta(Router&, const Svc&, const Mw& authenticatePeserta);
void NewUjian(Router&, const Svc&, const Mw& authenticatePeserta);
void NewMatpel(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewCompetence(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewCompetenceItem(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
// The configuration supplies the web socket switch and the hub carries the block messages; both
// are used when participants are deactivated.
void NewPeserta(Router&, const Svc&, const Validator&, const config::Config&, const Hub&, const Mw& authenticateUser,
                const Authz&);
void NewJurusan(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewAgama(Router&, const Svc&, const Mw& authenticateUser);
void NewUser(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewMedia(Router&, const Svc&, const Mw& authenticateUser);
void NewHasilUjian(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewEvaluation(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewSetting(Router&, const Svc&, const config::Config&, const Mw& authenticateUser);
void NewBanksoalSummary(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewSoalSummary(Router&, const Svc&, const Mw& authenticateUser);
void NewLedgerPeserta(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewToken(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewSiswaUjian(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewMenu(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewRoleMenu(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewDevice(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewConnection(Router&, const container::Repository&, const container::Helper&, const Svc&, const config::Config&,
                   const Hub&, const Mw& authenticateBrowser, const Mw& authenticatePeserta);
// Receives neither a guard nor Authz, so a route that needs one means changing this signature and
// its caller. The same holds for NewInfoFeature.
void NewMatrix(Router&, const Svc&);
void NewGroupMember(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewSesiSchedule(Router&, const Svc&, const Validator&, const Mw& authenticateUser, const Authz&);
void NewRoom(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewRoomMember(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
void NewBackup(Router&, const Svc&, const config::Config&, const Mw& authenticateUser, const Authz&);
void NewInfoFeature(Router&, const Svc&);
// The validator comes last here, whereas the other registrars that take one have it right after
// the services.
void NewPrompt(Router&, const Svc&, const Mw& authenticateUser, const Authz&, const Validator&);
void NewShortcut(Router&, const Svc&, const Mw& authenticateUser, const Authz&);
// The hub pointer may be null: the monitor routes test it at each request and then answer null for
// the socket list.
void NewMonitor(Router&, const Svc&, const Hub&, const Mw& authenticateUser, const Authz&);

}  // namespace cbt::api
