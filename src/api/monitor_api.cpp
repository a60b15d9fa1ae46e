// The proctors' monitor page: progress of chosen participants, the live list of participant
// sockets and announcements to them.
#include <optional>
#include <vector>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/monitor.hpp"
#include "service/hub_service.hpp"
#include "util/strings.hpp"

namespace cbt::api {
namespace {

constexpr const char* kMonitorPermission = "0013A";

// One element from a query key, or none when the key is absent or empty.
std::vector<std::string> one_of(const http::Request& req, std::string_view key) {
  std::string v = req.query_or(key, "");
  if (v.empty()) return {};
  return {std::move(v)};
}

}  // namespace

void NewMonitor(Router& r, const Svc& s, const Hub& hub, const Mw& user, const Authz& authz) {
  const auto monitor = s.MonitorService;
  const auto perm = authz(kMonitorPermission);

  r.get("/api/v1/monitor/progress-exam", {user, perm},
        plain({}, [monitor](Context& ctx, http::Request& req) {
          dto::QueryPeserta q;
          q.GroupId = one_of(req, "group_id");
          q.JurusanId = one_of(req, "jurusan_id");
          q.NoUjian = req.query_or("no_ujian", "");
          q.RoomId = req.query_or("room_id", "");
          q.EventId = req.query_or("event_id", "");
          q.Sesi = util::ParseInt(req.query_or("sesi", ""));
          if (!monitor) throw domain::Failure("monitor is not available");
          return monitor->StudentProgressExam(ctx, q);
        }));

  // Both answer from the hub's registry at once, without a deadline.
  r.get("/api/v1/monitor/all-student-status", {user, perm},
        plain({.timeout = std::chrono::milliseconds(0)}, [hub](Context&, http::Request&) {
          std::optional<json::Raw> list;
          if (hub)
            if (auto all = hub->AllStudentConnectionJson()) list = json::Raw{std::move(*all)};
          return list;  // null without any participant socket
        }));

  r.post("/api/v1/monitor/announcement", {user, perm}, [hub](http::Request& req, http::Response& res) {
    dto::AnnouncementData body;
    if (!bind_body(req, body)) return answer_bind_failure(res, BindFail::Envelope400);
    body.PesertaId = util::TrimSpace(body.PesertaId);
    body.Message = util::TrimSpace(body.Message);
    if (body.Message.empty()) return res.json(400, dto::NewErrResponse("message is required"));
    dto::AnnouncementSent sent;
    if (hub) sent.Sent = hub->Announcement(body.PesertaId, body.Message);
    answer_ok(res, sent);
  });
}

}  // namespace cbt::api
