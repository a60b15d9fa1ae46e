// The websocket endpoint that feeds the real-time hub, and the exam clients' focus reports with
// the automatic block.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/auth.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/cache.hpp"
#include "domain/device.hpp"
#include "domain/menu.hpp"
#include "domain/setting.hpp"
#include "service/hub_service.hpp"
#include "repository/sessions.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/strings.hpp"

namespace cbt::api {
namespace {

constexpr const char* kMonitorPermission = "0013A";
constexpr const char* kParticipantKind = "00";
constexpr const char* kPeerKey = "ws-peer";
constexpr auto kFocusTimeout = std::chrono::seconds(15);

// Who an accepted socket belongs to, settled before the upgrade.
struct WsPeer {
  bool participant = false;
  dto::DeviceData device;  // participant socket
  dto::UserData user;      // administrator socket
  // The generations read before the checks, for the hub to see an ending that came after them.
  std::optional<std::uint64_t> seen;               // participant
  std::optional<service::HubService::EvilSeen> evil_seen;  // administrator
};

// The live hub as the endings of sessions reach it: an ended account's sockets close, and a role
// that lost the monitor's right closes the sockets of its accounts.
class HubSessions final : public sessions::Listener {
 public:
  explicit HubSessions(std::weak_ptr<service::HubService> hub) : hub_(std::move(hub)) {}
  void SessionsEnded(const sessions::Ending& ending) noexcept override {
    if (auto hub = hub_.lock()) hub->EndSessions(ending);
  }
  void RoleRightsChanged(const std::string& role, const std::string& permission_map) noexcept override {
    bool keeps = false;
    try {
      keeps = domain::permission_map_has(permission_map, kMonitorPermission);
    } catch (...) {
    }
    if (keeps) return;
    sessions::Bump(role, sessions::Kind::Role);
    if (auto hub = hub_.lock()) hub->CloseRole(role);
  }

 private:
  std::weak_ptr<service::HubService> hub_;
};

bool contains_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::IEqualsAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool is_upgrade(const http::Request& req) {
  const std::string* up = req.header("Upgrade");
  const std::string* conn = req.header("Connection");
  return req.method == "GET" && up && conn && contains_token(*up, "websocket") && contains_token(*conn, "upgrade");
}

// "act" = token ";" kind; fewer than two parts is no peer at all.
std::optional<std::pair<std::string, std::string>> split_act(const http::Request& req) {
  const std::string* act = req.query_value("act");
  if (!act) return std::nullopt;
  auto semi = act->find(';');
  if (semi == std::string::npos) return std::nullopt;
  std::string token = act->substr(0, semi);
  std::string rest = act->substr(semi + 1);
  std::string kind = rest.substr(0, rest.find(';'));
  return std::make_pair(std::move(token), std::move(kind));
}

// The body of both focus routes.
struct FocusChange {
  std::string DeviceId;
  bool IsFocus = false;
};
CBT_RECORD(FocusChange, CBT_FIELD(DeviceId, "device_id", ""), CBT_FIELD(IsFocus, "is_focus", ""))

// The focus reports' count of focus losses per device, kept in the device's cached copy. One
// report's read, change and write of the copy happen under the device's stripe lock, so
// concurrent reports of one device lose no count; no lock is held across a database call.
class FocusCounter {
 public:
  FocusCounter(container::Repository repo, container::Service svc, container::Helper helper,
               service::HubService* hub)
      : repo_(std::move(repo)), svc_(std::move(svc)), helper_(std::move(helper)), hub_(hub) {}

  void handle(http::Request& req, http::Response& res) {
    Context ctx = request_context(req, kFocusTimeout);
    const auto& settings = helper_.SettingSingletonHelper;
    if (!settings || settings->Get(ctx, "AUTO_BLOCK") != "Y") {
      hai::Info(ctx, "[ID:X961] auto-block in-active");
      return res.bare(200);
    }
    FocusChange body;
    if (!bind_body(req, body)) return res.bare(400);

    const std::string key = std::string(domain::kDeviceIdPrefix) + body.DeviceId;
    domain::Device device;
    try {
      device = load(ctx, key, body.DeviceId);
    } catch (const std::exception& e) {
      return res.json(500, dto::NewErrResponse(e.what()));
    }
    const std::string pesertaId = device.PesertaId.valid ? device.PesertaId.value : std::string();
    if (pesertaId.empty()) return res.bare(200);
    // On the participant's own route the device must be his.
    if (const auto* caller = ctx.value_as<dto::PesertaData>(dto::kPesertaKey); caller && caller->Id != pesertaId)
      return res.bare(200);

    if (hub_) hub_->Leave({{pesertaId, dto::FocusPesertaData{pesertaId, body.IsFocus}}});
    if (body.IsFocus) return res.bare(200);

    std::int64_t limit = util::ParseInt(settings->Get(ctx, "MAX_COUNTER_OUT"));
    if (limit <= 0) limit = 1;

    std::int64_t before = 0;
    bool block = false;
    {
      std::lock_guard lk(stripe(key));
      domain::Device copy = cached(key).value_or(device);
      // Blocked or bound to someone else meanwhile: this report counts for nobody.
      if (!copy.PesertaId.valid || copy.PesertaId.value != pesertaId) return res.bare(200);
      before = copy.OutCount;
      copy.OutCount += 1;
      if (copy.OutCount >= limit) {
        // Claimed here, so a concurrent loss does not block twice.
        block = true;
        copy.PesertaId = NullString{};
        copy.OutCount = 0;
      }
      store(key, copy);
    }
    if (!block) return res.bare(200);

    std::string reason;
    try {
      if (!svc_.AuthPesertaService) throw std::runtime_error("participant sessions are not available");
      reason = svc_.AuthPesertaService->CounterBlock(ctx, pesertaId);
    } catch (const std::exception&) {
      // The increased count is not kept: the next loss tries the block again.
      std::lock_guard lk(stripe(key));
      if (auto copy = cached(key); copy && !copy->PesertaId.valid) {
        copy->PesertaId = NullString(pesertaId);
        copy->OutCount = before;
        store(key, *copy);
      }
      return res.bare(500);
    }
    if (hub_) hub_->Block({pesertaId, reason});
    res.bare(200);
  }

 private:
  // The cached copy, else the table's record, cached (a zero record too).
  domain::Device load(const Context& ctx, const std::string& key, const std::string& deviceId) {
    {
      std::lock_guard lk(stripe(key));
      if (auto copy = cached(key)) return *copy;
    }
    if (!repo_.DeviceRepository) throw std::runtime_error("devices are not available");
    domain::Device fresh = repo_.DeviceRepository->FindByDeviceId(ctx, deviceId);
    std::lock_guard lk(stripe(key));
    // Another report may have built the copy meanwhile and counted on it.
    if (auto copy = cached(key)) return *copy;
    store(key, fresh);
    return fresh;
  }

  std::optional<domain::Device> cached(const std::string& key) {
    const auto& cache = repo_.CacheGeneralRepository;
    if (!cache) return std::nullopt;
    auto bytes = cache->Find(key);
    if (!bytes) return std::nullopt;
    domain::Device d;
    if (!json::from_record_json(*bytes, d)) return std::nullopt;
    return d;
  }

  void store(const std::string& key, const domain::Device& d) {
    if (repo_.CacheGeneralRepository) repo_.CacheGeneralRepository->Set(key, json::to_record_json(d));
  }

  std::mutex& stripe(const std::string& key) { return stripes_[std::hash<std::string>{}(key) % stripes_.size()]; }

  container::Repository repo_;
  container::Service svc_;
  container::Helper helper_;
  service::HubService* hub_;  // null when the hub is off: nobody is told
  std::array<std::mutex, 64> stripes_;
};

}  // namespace

void NewConnection(Router& r, const container::Repository& repo, const container::Helper& helper, const Svc& s,
                   const config::Config& cfg, const Hub& hub, const Mw& authenticateBrowser,
                   const Mw& authenticatePeserta) {
  const bool live = cfg.Server.WebSocketActive && hub;
  if (live) {
    hub->HubSocketConnection();

    r.use_prefix("/ws", [](http::Request& req, http::Response& res, const http::Next& next) {
      if (!is_upgrade(req)) return res.bare(426);
      req.ctx.set_value("allowed", true);
      next();
    });

    // The token and its kind are checked before the upgrade is accepted: a refused caller gets
    // an HTTP answer, never a socket.
    auto peer = [s](http::Request& req, http::Response& res, const http::Next& next) {
      auto act = split_act(req);
      if (!act) return res.bare(401);
      const Context ctx = req.ctx.without_deadline();
      WsPeer who;
      if (act->second == kParticipantKind) {
        const std::string named(sessions::PesertaIdOf(act->first));
        const std::uint64_t seen = sessions::Generation(named);
        dto::PesertaData p;
        if (s.AuthPesertaService) p = s.AuthPesertaService->ValidateToken(ctx, act->first);
        if (p.Id.empty()) return res.bare(401);
        who.participant = true;
        if (p.Id == named) who.seen = seen;
        try {
          if (s.DeviceService) who.device = s.DeviceService->Show(ctx, p.Id);
        } catch (const std::exception& e) {
          hai::Error(ctx, "[ID:WS-DEVICE]", e.what());
          return res.bare(500);
        }
        // The socket is keyed by the token's participant, whatever the device record names.
        who.device.PesertaId = p.Id;
        who.device.IpAddress = req.remote_addr;
      } else {
        dto::UserData u;
        if (s.AuthService) u = s.AuthService->ValidateToken(ctx, act->first);
        if (u.Id.empty()) return res.bare(401);
        // The token does not name its account: the generations are read once it is known, and the
        // token checked once more after, so an ending either comes before that check (and refuses
        // it) or moves what was read.
        service::HubService::EvilSeen seen;
        seen.user = sessions::Generation(u.Id, sessions::Kind::User);
        seen.role = sessions::Generation(u.Role, sessions::Kind::Role);
        seen.token_hash = util::GetHash(act->first);
        dto::UserData again = s.AuthService->ValidateToken(ctx, act->first);
        if (again.Id != u.Id || again.Role != u.Role) return res.bare(401);
        try {
          s.AuthService->AuthorizationCheck(ctx, u.Role, kMonitorPermission);
        } catch (const std::exception& e) {
          return res.json(403, dto::NewErrResponse(e.what()));
        }
        who.user = std::move(u);
        who.evil_seen = std::move(seen);
      }
      req.ctx.set_value(kPeerKey, std::move(who));
      next();
    };

    // Kept by the route for as long as the server lives; the endings hold it weakly.
    auto endings = std::make_shared<HubSessions>(hub);
    sessions::Listen(endings);

    r.websocket("/ws/message", {peer}, [hub, endings](std::shared_ptr<http::WsConnection> conn,
                                                       const http::Request& req) {
      const auto* who = req.ctx.value_as<WsPeer>(kPeerKey);
      if (!who) return conn->close();
      if (who->participant) {
        auto client = hub->ConnectRanger(conn, who->device, who->seen);
        if (!client) return;  // the hub closed the socket
        conn->on_close([hub, client] { hub->DisconnectRanger(client); });
      } else {
        auto client = hub->ConnectEvil(conn, who->user, who->evil_seen);
        if (!client) return;
        conn->on_close([hub, client] { hub->DisconnectEvil(client); });
      }
    });
  }

  auto counter = std::make_shared<FocusCounter>(repo, s, helper, live ? hub.get() : nullptr);
  auto focus = [counter, hub](http::Request& req, http::Response& res) { counter->handle(req, res); };
  r.post("/api/v1/qorv-browser/focus-devices", {authenticateBrowser}, focus);
  r.post("/api/v1/qorv-browser/c-visibility", {authenticatePeserta}, focus);
}

}  // namespace cbt::api
