// Exam schedules: the lists, create, change, state, session, delete, duplicate, pause, resume,
// transfer, the two special-list inquiries and the readiness and eligibility checks.
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/query_values.hpp"
#include "api/registrars.hpp"
#include "domain/jadwal.hpp"

namespace cbt::api {
namespace {

using domain::JadwalService;
using Svc_ = std::shared_ptr<JadwalService>;

// Both specs leave known empty, so a named error thrown by the service is answered with 500 on the
// routes that use them; they differ only in how an unbindable body is answered.
const Spec kEnvelope400{std::chrono::milliseconds(15000), BindFail::Envelope400, {}};
const Spec kBare422{std::chrono::milliseconds(15000), BindFail::Bare422, {}};

// Create and change: bind, validate, then the participant rule must be exactly "CP" or "SP".
http::Handler schedule_body(Svc_ s, bool change) {
  // Written out instead of using json() because the participant rule has to run between validation
  // and the service call.
  return [s, change](http::Request& req, http::Response& res) {
    dto::CreateJadwalReq body{};
    if (!bind_body(req, body)) {
      answer_bind_failure(res, kEnvelope400.bind_fail);
      return;
    }
    auto fm = util::ValidateCheck(body);
    // Tested only when the field rules found nothing, so a body that breaks both is told about its
    // fields first and about the participant on the next try.
    if (fm.empty() && body.Participant != domain::kParticipantGroups &&
        body.Participant != domain::kParticipantSpecial)
      fm["participant"] = {"participant invalid"};
    if (!fm.empty()) {
      answer_validation(res, fm);
      return;
    }
    // Set after binding and validation, so the path decides which schedule is changed, whatever id
    // the body carried. On create the body's Id is left as bound.
    if (change) body.Id = req.param_or_empty("id");
    Context ctx = request_context(req, kEnvelope400.timeout);
    // A new "SP" schedule answers the numbers of its inquiry list that named nobody.
    auto fn = [&](Context& c) -> json::Raw {
      // Both branches must return the same type, so each hands over finished JSON text. A change
      // answers an empty JSON string, as the other writes here do by returning std::string().
      if (change) {
        s->Update(c, body);
        return json::Raw{"\"\""};
      }
      return json::Raw{json::to_json(s->Store(c, body))};
    };
    // fn refers to body and s by reference; that holds because call_and_answer runs it before this
    // handler returns.
    detail::call_and_answer(res, kEnvelope400, fn, ctx);
  };
}

}  // namespace

void NewJadwal(Router& r, const Svc& svc, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto s = svc.JadwalService;
  if (!s) return;  // not built in this release: no routes rather than routes that cannot answer

  r.get("/api/v1/jadwals-select", {authenticateUser},
        plain({}, [s](Context& ctx, http::Request&) { return s->Select(ctx); }));

  // A status that query_number gives no value for becomes -1, which keeps it apart from a
  // requested status of 0. The dates and the author become "" when they are not sent.
  r.get("/api/v1/jadwals", {authenticateUser, authz("0011A")}, plain({}, [s](Context& ctx, http::Request& req) {
          dto::QueryJadwal q;
          q.StartDate = req.query_or("start_date", "");
          q.EndDate = req.query_or("end_date", "");
          q.Status = query_number(req, "status").value_or(-1);
          q.CreatedBy = req.query_or("author", "");
          return s->Index(ctx, q);
        }));

  // Counts with a default query: the filters the list route reads from the request are not read
  // here.
  r.get("/api/v1/jadwals-total", {authenticateUser, authz("0011A")},
        plain({}, [s](Context& ctx, http::Request&) { return s->Count(ctx, dto::QueryJadwal{}); }));

  r.post("/api/v1/jadwals", {authenticateUser, authz("0011B")}, schedule_body(s, false));

  r.put("/api/v1/jadwals/:id", {authenticateUser, authz("0011C")}, schedule_body(s, true));

  // The callback takes the request as a third argument because the id is in the path. json() does
  // not check that id, whereas by_id answers an empty one as an unbindable request.
  r.post("/api/v1/jadwals/:id/status", {authenticateUser, authz("0011C")},
         json<dto::JadwalStatusReq>(kEnvelope400, [s](Context& ctx, dto::JadwalStatusReq& b, http::Request& req) {
           s->Status(ctx, req.param_or_empty("id"), b.Status);
           return std::string();
         }));

  r.post("/api/v1/jadwals/:id/sesi", {authenticateUser, authz("0011C")},
         json<dto::JadwalSesiReq>(kEnvelope400, [s](Context& ctx, dto::JadwalSesiReq& b, http::Request& req) {
           s->Sesi(ctx, req.param_or_empty("id"), b.Sesi);
           return std::string();
         }));

  // Returning an empty string makes the answer's data "". A callback returning void would be
  // answered with null instead.
  r.del("/api/v1/jadwals/:id", {authenticateUser, authz("0011D")},
        by_id({}, [s](Context& ctx, const std::string& id) {
          s->Delete(ctx, id);
          return std::string();
        }));

  r.get("/api/v1/jadwals/:id/inquiry-hasndone", {authenticateUser, authz("0011A")},
        by_id({}, [s](Context& ctx, const std::string& id) { return s->InquiryHasNotDone(ctx, id); }));

  r.post("/api/v1/jadwals/duplicate", {authenticateUser, authz("0011B")},
         json<dto::DuplicateJadwalReq>(kEnvelope400, [s](Context& ctx, dto::DuplicateJadwalReq& b) {
           return s->Duplicate(ctx, b);
         }));

  // The workbook is read where the server streamed it (a folder of this request only, removed
  // afterwards) rather than under the client's file name in the shared temporary folder.
  r.post("/api/v1/jadwals/inquiry-specific", {authenticateUser, authz("0011B")},
         upload("file", {}, [s](Context& ctx, const http::UploadedFile& f) { return s->InquirySpecific(ctx, f.path); }));

  // Pausing and resuming have permission codes of their own, "0011E" and "0011F", so the change
  // code "0011C" does not open them.
  r.post("/api/v1/jadwals/:id/pause", {authenticateUser, authz("0011E")},
         by_id({}, [s](Context& ctx, const std::string& id) {
           s->Pause(ctx, id);
           return std::string();
         }));

  r.post("/api/v1/jadwals/:id/resume", {authenticateUser, authz("0011F")},
         by_id({}, [s](Context& ctx, const std::string& id) {
           s->Resume(ctx, id);
           return std::string();
         }));

  // An unbindable body gets a bare 422 here, not the 400 envelope of the create and change routes.
  r.post("/api/v1/jadwals-transfer", {authenticateUser, authz("0011C")},
         json<dto::JadwalTransferReq>(kBare422, [s](Context& ctx, dto::JadwalTransferReq& b) {
           s->Transfer(ctx, b);
           return std::string();
         }));

  r.get("/api/v1/jadwals/:id/check-readiness", {authenticateUser, authz("0011A")},
        by_id({}, [s](Context& ctx, const std::string& id) { return s->CheckReadiness(ctx, id); }));

  // The path's id is written over the bound body just before the call, after validation has run,
  // so a rule on JadwalId would see only what the body sent.
  r.post("/api/v1/jadwals/:id/check-eligible", {authenticateUser, authz("0011A")},
         json<dto::CheckEligibilityJadwal>(kBare422, [s](Context& ctx, dto::CheckEligibilityJadwal& b,
                                                         http::Request& req) {
           b.JadwalId = req.param_or_empty("id");
           return s->CheckEligibility(ctx, b);
         }));
}

}  // namespace cbt::api
