// Session assignment: the page of one schedule's session, add by exam numbers, delete rows, the
// workbook import and the copy of every concerned participant's default session.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/query_values.hpp"
#include "api/registrars.hpp"
#include "domain/sesi_schedule.hpp"
#include "dto/jadwal_dto.hpp"

namespace cbt::api {
namespace {
constexpr std::chrono::milliseconds kWriteTimeout{10000};
constexpr std::chrono::milliseconds kLongTimeout{60000};
}  // namespace

void NewSesiSchedule(Router& r, const Svc& svc, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto s = svc.SesiScheduleService;
  if (!s) return;

  r.get("/api/v1/sesi-schedules", {authenticateUser, authz("0021E")}, plain({}, [s](Context& ctx, http::Request& req) {
          dto::QuerySesiSchedule q;
          q.Pagination = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          q.Sesi = query_number(req, "sesi").value_or(0);
          q.JadwalId = req.query_or("jadwalId", "");
          return s->Index(ctx, q);
        }));

  // Both adds answer the exam numbers that got no row.
  r.post("/api/v1/sesi-schedules", {authenticateUser, authz("0021G")},
         json<dto::SesiScheduleReq>({kWriteTimeout}, [s](Context& ctx, dto::SesiScheduleReq& b) {
           return s->Store(ctx, b);
         }));

  r.post("/api/v1/sesi-schedules/delete", {authenticateUser, authz("0021H")},
         json<dto::IdsReq>({kWriteTimeout}, [s](Context& ctx, dto::IdsReq& b) {
           s->Delete(ctx, b.Id);
           return std::string();
         }));

  // The workbook is read where the server streamed it and removed once the import has run.
  r.post("/api/v1/sesi-schedules/upload-master", {authenticateUser, authz("0021J")},
         [s](http::Request& req, http::Response& res) {
           const http::UploadedFile* file = req.file("master");
           if (!file) {
             res.bare(400);
             return;
           }
           const std::string* id = req.form_value("id");
           Context ctx = request_context(req, kLongTimeout);
           auto fn = [&](Context& c) { return s->StoreFromExcel(c, id ? *id : std::string(), file->path); };
           detail::call_and_answer(res, Spec{kLongTimeout}, fn, ctx);
         });

  r.post("/api/v1/sesi-schedules/copy-default", {authenticateUser, authz("0021I")},
         plain({kLongTimeout}, [s](Context& ctx, http::Request& req) {
           s->CopyDefault(ctx, req.query_or("jadwal_id", ""));
           return std::string();
         }));
}

}  // namespace cbt::api
