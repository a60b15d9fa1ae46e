// Master-data backups: the list, making one, restoring an uploaded archive, deleting one and
// clearing the exam transaction data. Every route has the 300-second deadline; a backup and a
// restore run to their end before the answer goes out.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "api/restore_route.hpp"
#include "domain/backup.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kDeadline{300000};

}  // namespace

void NewBackup(Router& r, const Svc& s, const config::Config& cfg, const Mw& authenticateUser, const Authz& authz) {
  auto backups = s.BackupService;
  const Spec spec{kDeadline};

  r.get("/api/v1/backups", {authenticateUser, authz("0023A")},
        plain(spec, [backups](Context& ctx, http::Request&) { return backups->Index(ctx); }));

  // Entries that could not be written leave the data restored, which the answer says.
  RestoreRoute(r, "/api/v1/backups", {authenticateUser, authz("0023A")}, cfg,
               [backups](Context& ctx, const std::string& path) { return backups->Restore(ctx, path); });

  r.get("/api/v1/backup-generate", {authenticateUser, authz("0023B")},
        plain(spec, [backups](Context& ctx, http::Request&) {
          backups->Backup(ctx);
          return std::string();
        }));

  r.del("api/v1/backups/:id", {authenticateUser, authz("0023A")},
        by_id(spec, [backups](Context& ctx, const std::string& id) {
          backups->Delete(ctx, id);
          return std::string();
        }));

  r.get("/api/v1/delete-transaction", {authenticateUser, authz("0023B")},
        plain(spec, [backups](Context& ctx, http::Request&) {
          backups->DeleteTransaction(ctx);
          return std::string();
        }));
}

}  // namespace cbt::api
