// Master-data backups: the list, making one, restoring an uploaded archive, deleting one and
// clearing the exam transaction data. Every route has the 300-second deadline; a backup and a
// restore run to their end before the answer goes out.
#include <chrono>
#include <limits>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/backup.hpp"

namespace cbt::api {
namespace {

constexpr std::chrono::milliseconds kDeadline{300000};

// The restore: the archive is read where the server streamed the upload. Entries that could not
// be written leave the data restored, which the answer says with "01" and their number.
http::Handler restore_route(std::shared_ptr<domain::BackupService> backups) {
  return [backups](http::Request& req, http::Response& res) {
    const http::UploadedFile* file = req.file("master");
    if (!file) {
      res.bare(400);
      return;
    }
    Context ctx = request_context(req, kDeadline);
    try {
      const std::size_t unwritten = backups->Restore(ctx, file->path);
      if (unwritten == 0) {
        answer_ok(res, std::string());
        return;
      }
      res.json(200, dto::NewErrResponse("data berhasil dipulihkan, tetapi " + std::to_string(unwritten) +
                                        " file tersimpan tidak dapat ditulis"));
    } catch (...) {
      answer_error(res, std::current_exception(), {});
    }
  };
}

}  // namespace

void NewBackup(Router& r, const Svc& s, const Mw& authenticateUser, const Authz& authz) {
  auto backups = s.BackupService;
  const Spec spec{kDeadline};

  r.get("/api/v1/backups", {authenticateUser, authz("0023A")},
        plain(spec, [backups](Context& ctx, http::Request&) { return backups->Index(ctx); }));

  // Archives hold every stored file: the server's own upload cap is the only limit.
  http::RouteOptions big;
  big.upload_limit = std::numeric_limits<std::uint64_t>::max();
  r.post("/api/v1/backups", {authenticateUser, authz("0023A")}, restore_route(backups), big);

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
