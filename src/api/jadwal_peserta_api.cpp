// The special participant list of one schedule: show, extend by exam numbers, remove rows. The
// writes run under the list's read code, as the administrators' application expects.
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/jadwal_peserta.hpp"

namespace cbt::api {

void NewJadwalPeserta(Router& r, const Svc& svc, const Authz& authz, const Mw& authenticateUser) {
  auto s = svc.JadwalPesertaMasterService;
  if (!s) return;

  r.get("/api/v1/jadwals-peserta", {authenticateUser, authz("0011A")},
        plain({}, [s](Context& ctx, http::Request& req) {
          return s->Index(ctx, dto::QueryJadwalPeserta{req.query_or("jadwal_id", "")});
        }));

  // The answer lists the exam numbers that were passed over.
  r.post("/api/v1/jadwals-peserta", {authenticateUser, authz("0011A")},
         json<dto::CreateJadwalPesertaReq>({}, [s](Context& ctx, dto::CreateJadwalPesertaReq& b) {
           return s->Store(ctx, b);
         }));

  r.post("/api/v1/jadwals-peserta-delete", {authenticateUser, authz("0011A")},
         json<dto::IdsReq>({}, [s](Context& ctx, dto::IdsReq& b) {
           s->Delete(ctx, b.Id);
           return std::string();
         }));
}

}  // namespace cbt::api
