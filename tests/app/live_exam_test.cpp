// The websocket endpoint, the focus reports and the monitor routes over the real hub, the real
// guards and real sockets on loopback; sessions, devices and settings are stand-ins.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/registrars.hpp"
#include "app/ws_client.hpp"
#include "db/db_env.hpp"
#include "domain/auth.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/device.hpp"
#include "domain/setting.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "service/hub_service.hpp"
#include "service/monitor_service.hpp"
#include "support/http_client.hpp"
#include "util/json.hpp"

namespace cbt {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::HttpResponse;

// ---------------------------------------------------------------- stand-ins

class FakeAuth : public domain::AuthService {
 public:
  dto::AuthRes Authenticate(const Context&, const dto::AuthReq&) override { throw domain::Failure("unused"); }
  // The monitor routes pass for "adm-ok" because they ask for this menu code with the role ADMIN.
  // The GUEST of "adm-guest" is known but fails here, which gives 403 rather than 401.
  void AuthorizationCheck(const Context&, const std::string& role, const std::string& code) override {
    if (role != "ADMIN" || code != "0013A") throw domain::ErrMenuForbidden;
  }
  void RevokeToken(const Context&, const std::string&) override {}
  // An unknown token yields empty user data instead of an exception, and the guards must turn that
  // into 401. Participant tokens end up here too when they are presented as an administrator's.
  dto::UserData ValidateToken(const Context&, const std::string& token) override {
    if (token == "adm-ok") return {"u1", "Proctor", "p@x", "ADMIN", {}};
    if (token == "adm-guest") return {"u2", "Guest", "g@x", "GUEST", {}};
    return {};
  }
};

// Participant tokens are "tok-" + id.
class FakePeserta : public domain::AuthPesertaService {
 public:
  // Counts the blocks that succeeded. It is atomic because the server's threads raise it while the
  // test thread reads it.
  std::atomic<int> blocks{0};
  std::atomic<bool> fail_block{false};
  dto::AuthPesertaRes Authenticate(const Context&, const dto::AuthPesertaReq&) override { return {}; }
  // The failure is thrown before the counter moves, so a failed attempt never shows up in blocks.
  std::string CounterBlock(const Context&, const std::string&) override {
    if (fail_block) throw domain::Failure("database is down");
    ++blocks;
    return domain::kCounterBlockReason;
  }
  void RevokeToken(const Context&, const std::string&) override {}
  // The participant's id is whatever follows the prefix: "tok-7" gives id "7". A token without the
  // prefix gives empty data, which the guard refuses.
  dto::PesertaData ValidateToken(const Context&, const std::string& token) override {
    if (token.rfind("tok-", 0) != 0) return {};
    return {token.substr(4), "Siswa", "N-" + token.substr(4), "", 0};
  }
};

class FakeDevices : public domain::DeviceService {
 public:
  // The id "nodevice" reaches this method through the token "tok-nodevice" and makes the lookup
  // fail, so the upgrade is answered with 500. For other ids the flags are false and the address
  // is not loopback's, while the expected frames show a live socket with its real peer address:
  // those values must come from the connection, not from this record.
  dto::DeviceData Show(const Context&, const std::string& id) override {
    if (id == "nodevice") throw domain::Failure("devices unreadable");
    // The record names nobody: the socket is still keyed by the token's participant.
    return {false, false, "Android", "Tab-" + id, "10.9.9.9", ""};
  }
  void Store(const Context&, const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void Verified(const Context&, const std::string&) override {}
  domain::Device Admit(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
};

// The device table in memory. The mutex guards the rows, because requests read them on server
// threads while the test binds devices; reads counts the lookups, which shows whether the cache
// spared one.
class FakeDeviceRepo : public domain::DeviceRepository {
 public:
  std::mutex mu;
  std::map<std::string, domain::Device> rows;
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
  // Puts a device into the table, replacing an earlier row with the same id. The starting count
  // lets a test begin partway to the limit.
  void bind(const std::string& deviceId, const std::string& pesertaId, std::int64_t outCount = 0) {
    std::lock_guard lk(mu);
    domain::Device d;
    d.Id = "dev-" + deviceId;
    d.DeviceId = deviceId;
    d.PesertaId = NullString(pesertaId);
    d.OutCount = outCount;
    rows[deviceId] = d;
  }
  void DeleteAll(const Context&) override {}
  // The lookup is counted even when it fails. An unknown id gives an empty device, not an error,
  // and it is this empty copy that the focus service is expected to cache.
  domain::Device FindByDeviceId(const Context&, const std::string& id) override {
    ++reads;
    if (fail) throw domain::Failure("pq: devices unreadable");
    std::lock_guard lk(mu);
    auto it = rows.find(id);
    return it == rows.end() ? domain::Device{} : it->second;
  }
  domain::Device FindByPesertaId(const Context&, const std::string&) override { return {}; }
  void Save(const Context&, const domain::Device&) override {}
  bool Refresh(const Context&, const domain::Device&) override { return true; }
  bool MarkVerified(const Context&, const std::string&, const Time&) override { return true; }
  bool Bind(const Context&, const std::string&, const std::string&) override { return true; }
  void VoidByPesertaId(const Context&, const std::string&) override {}
};

class FakeSettings : public domain::SettingSingletonHelper {
 public:
  std::mutex mu;
  std::map<std::string, std::string> values{{"SECRET_QORV_BROWSER", "browser-secret"}};
  void put(const std::string& k, const std::string& v) {
    std::lock_guard lk(mu);
    values[k] = v;
  }
  // A setting that was never put reads as empty text. So automatic blocking is off until a test
  // sets AUTO_BLOCK to "Y".
  std::string Get(const Context&, const std::string& code) override {
    std::lock_guard lk(mu);
    auto it = values.find(code);
    return it == values.end() ? "" : it->second;
  }
  void Load(const Context&) override {}
  void Reload(const Context&, const std::string&) override {}
};

// ---------------------------------------------------------------- the server

struct LiveServer {
  explicit LiveServer(bool ws_active = true) {
    // Hundreds of sockets on both ends of loopback.
    rlimit rl{};
    // Raises the soft limit to the hard one, which needs no privilege. Both ends of each
    // connection live in this process, so 304 peers alone take 608 descriptors. A failure here is
    // ignored and would show up later as a refused connection.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    // The configuration and the containers must be filled before the guards and routes are made
    // from them. The flag decides whether the websocket route exists at all.
    cfg.Server.WebSocketActive = ws_active;
    repo.CacheGeneralRepository = cache;
    repo.DeviceRepository = devices;
    helper.SettingSingletonHelper = settings;
    svc.AuthService = std::make_shared<FakeAuth>();
    svc.AuthPesertaService = peserta;
    svc.DeviceService = std::make_shared<FakeDevices>();
    hub = service::NewHubService(cache);
    auto g = middleware::MakeGuards(svc, helper);
    auto& r = server.router();
    api::NewConnection(r, repo, helper, svc, cfg, hub, g.AuthenticateBrowser, g.AuthenticatePeserta);
    api::NewMonitor(r, svc, hub, g.AuthenticateUser, g.AuthorizationCheck);
    // Started last, when the routes are in place. Port 0 lets the system pick a free one, and
    // start returns the port actually bound, so servers of parallel test runs do not collide.
    port = server.start("127.0.0.1", "0");
  }
  // A test's peers are gone by now; their removals reach the hub before the server stops, so no
  // socket is left in the hub to be released after the server's I/O contexts (which a websocket
  // stream must outlive).
  ~LiveServer() {
    // Waits at most 2500 * 2 ms, about 5 s, so a socket that never leaves cannot hang the test
    // run. Pending work counts too: a removal still in the queue means that the hub holds the
    // socket.
    for (int i = 0; hub && i < 2500; ++i) {
      auto st = hub->stats();
      if (st.participants == 0 && st.administrators == 0 && st.pending == 0) break;
      std::this_thread::sleep_for(2ms);
    }
    server.stop();
  }

  // The result is empty when no response came back, so tests check it before reading the body.
  std::optional<HttpResponse> call(std::string_view method, std::string_view target,
                                   const testing::HeaderList& headers = {}, std::string_view body = {}) {
    return testing::http_request(port, method, target, headers, body);
  }
  // The defaults describe the exam browser's route, authorized by its shared secret. For
  // "c-visibility" the caller passes a participant's bearer token instead.
  std::optional<HttpResponse> focus(const std::string& body, const std::string& route = "focus-devices",
                                    const std::string& auth = "Qorv browser-secret") {
    return call("POST", "/api/v1/qorv-browser/" + route,
                {{"Authorization", auth}, {"Content-Type", "application/json"}}, body);
  }
  std::optional<HttpResponse> monitor(std::string_view method, std::string_view target, std::string_view body = {}) {
    testing::HeaderList h{{"Authorization", "Bearer adm-ok"}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }
  // Reads the cached copy, not the table, since the running count is kept there. -1 means no
  // readable copy, which differs from a copy whose count is 0.
  std::int64_t cached_count(const std::string& deviceId) {
    auto bytes = cache->Find(std::string(domain::kDeviceIdPrefix) + deviceId);
    domain::Device d;
    if (!bytes || !json::from_record_json(*bytes, d)) return -1;
    return d.OutCount;
  }

  config::Config cfg;
  // Entries live for an hour, far longer than a test, so a count cannot vanish by expiry in the
  // middle of one.
  std::shared_ptr<domain::CacheRepository> cache = repository::NewBigCache(std::chrono::seconds(3600));
  std::shared_ptr<FakeDeviceRepo> devices = std::make_shared<FakeDeviceRepo>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakePeserta> peserta = std::make_shared<FakePeserta>();
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  std::shared_ptr<service::HubService> hub;
  // Declared after the hub and therefore destroyed before it. A socket still held by the hub at
  // that point would outlive the server's contexts, which is why the destructor waits for the hub
  // to empty.
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;
};

using wstest::WsClient;

// Sends the handshake as an ordinary request, so that the status and body of a refusal can be
// read; a websocket client would report just an error. The result is the status, a space and the
// body, such as "401 Unauthorized".
std::string upgrade_status(unsigned short port, const std::string& target) {
  auto r = testing::http_request(port, "GET", target,
                                 {{"Upgrade", "websocket"},
                                  {"Connection", "Upgrade"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                  {"Sec-WebSocket-Version", "13"}});
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

boost::json::value data_of(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v && v->is_object() && v->as_object().contains("data") ? v->at("data") : boost::json::value("<none>");
}

// Connecting and leaving reach the hub asynchronously, so tests wait here before they rely on its
// state. After about 5 s it returns without an error; the checks that follow must notice the wrong
// state.
void wait_registered(service::HubService& hub, std::size_t participants, std::size_t admins) {
  for (int i = 0; i < 2500; ++i) {
    auto s = hub.stats();
    if (s.participants == participants && s.administrators == admins && s.pending == 0) return;
    std::this_thread::sleep_for(2ms);
  }
}

// ---------------------------------------------------------------- tests

TEST(LiveExam, PlainRequestsAndRefusedPeersNeverGetASocket) {
  LiveServer s;
  auto plain = s.call("GET", "/ws/message?act=tok-1;00");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426);
  EXPECT_EQ(plain->body, "Upgrade Required");
  EXPECT_EQ(s.call("GET", "/ws/anything")->status, 426);

  // The parameter is the token, a semicolon and the kind: 00 for a participant, 01 for an
  // administrator. Each token is checked against its own kind, so a valid token with the wrong
  // kind is refused like an unknown one.
  struct Case {
    std::string act, want;
  } cases[] = {
      {"", "401 Unauthorized"},                // no "act"
      {"tok-1", "401 Unauthorized"},           // no kind
      {"nobody;00", "401 Unauthorized"},       // unknown participant token
      {"tok-1;01", "401 Unauthorized"},        // a participant token as an administrator's
      {"adm-ok;00", "401 Unauthorized"},       // an administrator token as a participant's
      {"tok-nodevice;00", "500 Internal Server Error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upgrade_status(s.port, "/ws/message" + (c.act.empty() ? "" : "?act=" + c.act)), c.want) << c.act;
  // Only the status is compared, since the body of this refusal is not the plain reason phrase
  // used in the cases above.
  EXPECT_EQ(upgrade_status(s.port, "/ws/message?act=adm-guest;01").substr(0, 3), "403");
  EXPECT_EQ(s.hub->stats().participants, 0u);
}

TEST(LiveExam, ConnectDisplaceDisconnectAndBlockReachTheProctor) {
  LiveServer s;
  s.settings->put("AUTO_BLOCK", "Y");
  // With the limit at 2 and a device that starts at 0, the first loss is merely reported and the
  // second one blocks.
  s.settings->put("MAX_COUNTER_OUT", "2");
  s.devices->bind("D7", "7");

  WsClient admin;
  ASSERT_FALSE(admin.connect(s.port, "adm-ok;01"));
  // The proctor must be registered before the participant connects, or the first "ch-dt" frame
  // could be sent while nobody is listening.
  wait_registered(*s.hub, 0, 1);

  WsClient first;
  ASSERT_FALSE(first.connect(s.port, "tok-7;00"));
  const std::string active =
      R"({"event":"ch-dt","data":{"is_active":true,"is_focus":true,"device_os":"Android","device_name":"Tab-7","ip_address":"127.0.0.1","peserta_id":"7"}})";
  EXPECT_EQ(admin.next().value_or("<none>"), active);

  // A second socket of participant 7 replaces the first; the proctor sees the new one only.
  WsClient second;
  ASSERT_FALSE(second.connect(s.port, "tok-7;00"));
  EXPECT_EQ(admin.next().value_or("<none>"), active);
  // An empty result may mean a closed socket or 3 s of silence; either way the displaced socket
  // got no frame. The next two checks prove that one participant connection is left.
  EXPECT_FALSE(first.next(3s));  // closed by the hub
  wait_registered(*s.hub, 1, 1);
  EXPECT_EQ(s.hub->GetAllStudentConnection().size(), 1u);

  // Two losses of focus block participant 7: his socket hears the reason, the proctor the block.
  auto r = s.focus(R"({"device_id":"D7","is_focus":false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(admin.next().value_or("<none>"), R"({"event":"fc-dt","data":{"peserta_id":"7","is_focus":false}})");
  // The second loss brings the count to the limit of 2, so this one request causes three frames:
  // the reason for the participant, and the focus report and the block for the proctor.
  EXPECT_EQ(s.focus(R"({"device_id":"D7","is_focus":false})")->status, 200);
  EXPECT_EQ(second.next().value_or("<none>"), R"({"event":"co-bk","data":"Terdeteksi keluar dari aplikasi ujian"})");
  // Focus reports and blocks are separate queues: the loop serves them in either order.
  std::set<std::string> both = {admin.next().value_or("<none>"), admin.next().value_or("<none>")};
  EXPECT_EQ(both, (std::set<std::string>{R"({"event":"fc-dt","data":{"peserta_id":"7","is_focus":false}})",
                                         R"({"event":"co-bk","data":{"peserta_id":"7","is_focus":false}})"}));
  EXPECT_EQ(s.peserta->blocks.load(), 1);
  // Until the copy is rebuilt at the next login, further reports count for nobody.
  EXPECT_EQ(s.focus(R"({"device_id":"D7","is_focus":false})")->status, 200);
  EXPECT_EQ(s.peserta->blocks.load(), 1);

  // An announcement reaches the one socket.
  auto a = s.monitor("POST", "/api/v1/monitor/announcement", R"({"peserta_id":" 7 ","message":"  Tetap fokus "})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(boost::json::serialize(data_of(*a)), R"({"sent":1})");
  EXPECT_EQ(second.next().value_or("<none>"), R"({"event":"an-msg","data":{"peserta_id":"7","message":"Tetap fokus"}})");

  // The participant leaves: the proctor sees the socket go.
  beast::error_code ec;
  // The overload with an error code does not throw, so a failed close would surface in the
  // proctor's frame below and not as an exception.
  second.ws.close(websocket::close_code::normal, ec);
  // Device name, system and address are still those of the connection; only the two flags turn
  // false.
  EXPECT_EQ(admin.next().value_or("<none>"),
            R"({"event":"ch-dt","data":{"is_active":false,"is_focus":false,"device_os":"Android","device_name":"Tab-7","ip_address":"127.0.0.1","peserta_id":"7"}})");
  wait_registered(*s.hub, 0, 1);
}

TEST(LiveExam, FocusReportsCountPerDeviceAndBlockAtTheLimit) {
  LiveServer s;
  // Off: answered at once, the body not even read.
  EXPECT_EQ(s.focus("not json")->status, 200);
  s.settings->put("AUTO_BLOCK", "Y");
  EXPECT_EQ(s.focus("not json")->status, 400);
  EXPECT_EQ(s.focus(R"({"device_id":"D1","is_focus":false})", "focus-devices", "Qorv wrong")->status, 401);

  // An unknown device answers 200 and its empty copy is cached: no second table read.
  EXPECT_EQ(s.focus(R"({"device_id":"ghost","is_focus":false})")->status, 200);
  EXPECT_EQ(s.focus(R"({"device_id":"ghost","is_focus":false})")->status, 200);
  // Two reports, one read: the first stores the empty copy and the second finds it. The earlier
  // requests never got as far as the table.
  EXPECT_EQ(s.devices->reads.load(), 1);

  // A regained focus changes no count; the limit counts from the table's starting value.
  s.settings->put("MAX_COUNTER_OUT", "3");
  // Starts at 1 with a limit of 3. The loss makes it 2, the regained focus leaves it at 2, and 2
  // is still below the limit, so nothing is blocked.
  s.devices->bind("D1", "p1", 1);
  EXPECT_EQ(s.focus(R"({"device_id":"D1","is_focus":false})")->status, 200);
  EXPECT_EQ(s.focus(R"({"device_id":"D1","is_focus":true})")->status, 200);
  EXPECT_EQ(s.cached_count("D1"), 2);
  EXPECT_EQ(s.peserta->blocks.load(), 0);

  // A failed block keeps the count as it was, so the next loss tries again.
  s.peserta->fail_block = true;
  // This loss would make the count 3 and so triggers the block, which fails. The cached count must
  // stay at 2; had 3 been stored first, the failed attempt would have left its mark on the copy.
  EXPECT_EQ(s.focus(R"({"device_id":"D1","is_focus":false})")->status, 500);
  EXPECT_EQ(s.cached_count("D1"), 2);
  s.peserta->fail_block = false;
  EXPECT_EQ(s.focus(R"({"device_id":"D1","is_focus":false})")->status, 200);
  EXPECT_EQ(s.peserta->blocks.load(), 1);
  // After a successful block the cached copy is emptied, so its count reads 0 and not 3.
  EXPECT_EQ(s.cached_count("D1"), 0);

  // A limit that is empty, zero or negative blocks at the first loss.
  for (std::string limit : {"", "0", "-4", "x"}) {
    std::string dev = "L" + limit;
    s.devices->bind(dev, "q" + limit);
    s.settings->put("MAX_COUNTER_OUT", limit);
    int before = s.peserta->blocks.load();
    EXPECT_EQ(s.focus(R"({"device_id":")" + dev + R"(","is_focus":false})")->status, 200);
    EXPECT_EQ(s.peserta->blocks.load(), before + 1) << limit;
  }

  // On the participant's route the device must be his own.
  s.settings->put("MAX_COUNTER_OUT", "10");
  s.devices->bind("D2", "p2");
  // Participant p3 reports the device of p2. The answer is still 200, but the count is 0 and not
  // -1: the copy was loaded and left unchanged.
  EXPECT_EQ(s.focus(R"({"device_id":"D2","is_focus":false})", "c-visibility", "Bearer tok-p3")->status, 200);
  EXPECT_EQ(s.cached_count("D2"), 0);
  EXPECT_EQ(s.focus(R"({"device_id":"D2","is_focus":false})", "c-visibility", "Bearer tok-p2")->status, 200);
  EXPECT_EQ(s.cached_count("D2"), 1);

  // A table failure is the one answer with an envelope.
  s.devices->fail = true;
  auto r = s.focus(R"({"device_id":"D9","is_focus":false})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find(R"("code":"01")"), std::string::npos);
  EXPECT_NE(r->body.find("pq: devices unreadable"), std::string::npos);
}

TEST(LiveExam, ConcurrentLossesOfOneDeviceLoseNoCount) {
  LiveServer s;
  s.settings->put("AUTO_BLOCK", "Y");
  // The limit is far above the 80 expected losses, because a block would reset the count and hide
  // a lost update.
  s.settings->put("MAX_COUNTER_OUT", "1000");
  s.devices->bind("DC", "pc");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The answers are not checked here, since a request that failed would leave the final count
      // below 80.
      for (int i = 0; i < 10; ++i) s.focus(R"({"device_id":"DC","is_focus":false})");
    });
  for (auto& t : threads) t.join();
  // 8 threads * 10 reports = 80. Two requests that read the same count and both stored it plus one
  // would end lower, and so would a first load that overwrote a count already stored.
  EXPECT_EQ(s.cached_count("DC"), 80);
  EXPECT_EQ(s.peserta->blocks.load(), 0);
}

TEST(LiveExam, MonitorStatusAndAnnouncements) {
  LiveServer s;
  auto st = s.monitor("GET", "/api/v1/monitor/all-student-status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  // With nobody connected the list is null, not an empty array; it becomes an array once
  // participants are there.
  EXPECT_TRUE(data_of(*st).is_null());
  EXPECT_EQ(s.call("GET", "/api/v1/monitor/all-student-status", {{"Authorization", "Bearer adm-guest"}})->status, 403);

  std::vector<std::unique_ptr<WsClient>> ps;
  for (int i = 0; i < 3; ++i) {
    ps.push_back(std::make_unique<WsClient>());
    ASSERT_FALSE(ps.back()->connect(s.port, "tok-" + std::to_string(i) + ";00"));
  }
  // Without this wait the status list could be read before all three sockets are in the hub.
  wait_registered(*s.hub, 3, 0);
  st = s.monitor("GET", "/api/v1/monitor/all-student-status");
  ASSERT_TRUE(st);
  ASSERT_TRUE(data_of(*st).is_array());
  EXPECT_EQ(data_of(*st).as_array().size(), 3u);

  // No "peserta_id" means everyone, and the frame then carries an empty id.
  auto a = s.monitor("POST", "/api/v1/monitor/announcement", R"({"message":"Mulai"})");
  EXPECT_EQ(boost::json::serialize(data_of(*a)), R"({"sent":3})");
  for (auto& p : ps) EXPECT_EQ(p->next().value_or("<none>"), R"({"event":"an-msg","data":{"peserta_id":"","message":"Mulai"}})");
  // A participant who is not connected is no error: the request succeeds and reports that nothing
  // was sent.
  a = s.monitor("POST", "/api/v1/monitor/announcement", R"({"peserta_id":"9","message":"x"})");
  EXPECT_EQ(boost::json::serialize(data_of(*a)), R"({"sent":0})");
  // The doubled backslashes leave JSON escapes in the body, so the message decodes to a space, a
  // tab and the ideographic space U+3000. Trimming must know Unicode white space to find it empty;
  // trimming ASCII alone would let it through.
  a = s.monitor("POST", "/api/v1/monitor/announcement", "{\"message\":\" \\t\\u3000\"}");
  EXPECT_EQ(a->status, 400);
  EXPECT_NE(a->body.find("message is required"), std::string::npos);
  // A message of the wrong type is refused while the body is decoded, and the answer carries the
  // error envelope.
  a = s.monitor("POST", "/api/v1/monitor/announcement", R"({"message":5})");
  EXPECT_EQ(a->status, 400);
  EXPECT_NE(a->body.find(R"("code":"01")"), std::string::npos);
}

TEST(LiveExam, WithTheHubOffThereIsNoSocketAndNobodyIsTold) {
  LiveServer s(false);
  // 404 and not 426: with websockets off the route is not registered at all.
  EXPECT_EQ(s.call("GET", "/ws/message?act=tok-1;00")->status, 404);
  s.settings->put("AUTO_BLOCK", "Y");
  s.devices->bind("D1", "p1");
  EXPECT_EQ(s.focus(R"({"device_id":"D1","is_focus":false})")->status, 200);  // still counted and blocked
  EXPECT_EQ(s.peserta->blocks.load(), 1);
  EXPECT_TRUE(data_of(*s.monitor("GET", "/api/v1/monitor/all-student-status")).is_null());
  // The monitor routes stay available without sockets and answer as if nobody were connected.
  EXPECT_EQ(boost::json::serialize(data_of(*s.monitor("POST", "/api/v1/monitor/announcement", R"({"message":"x"})"))),
            R"({"sent":0})");
}

// A few hundred participant sockets and four proctors, one of which reads nothing: the other
// three get every progress frame in time, the silent one loses its own, and its losses are
// summed into a warning now and then, not one per frame.
TEST(LiveExam, ASilentProctorLosesOnlyItsOwnMessages) {
  // Declared before the server, so it captures from the server's start and is destroyed after it.
  dbtest::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  LiveServer s;
  constexpr int kParticipants = 300;
  std::vector<std::unique_ptr<WsClient>> ps(kParticipants);
  for (int i = 0; i < kParticipants; ++i) {
    ps[i] = std::make_unique<WsClient>();
    ASSERT_FALSE(ps[i]->connect(s.port, "tok-" + std::to_string(i) + ";00")) << i;
  }
  WsClient silent;
  // Nothing ever calls next() on this client, so its frames pile up until the hub has to drop
  // some.
  ASSERT_FALSE(silent.connect(s.port, "adm-ok;01", 4096));
  std::vector<std::unique_ptr<WsClient>> good(3);
  for (auto& g : good) {
    g = std::make_unique<WsClient>();
    ASSERT_FALSE(g->connect(s.port, "adm-ok;01"));
  }
  wait_registered(*s.hub, kParticipants, 4);

  // Each round: one progress frame of 16 KiB for each of a tenth of the participants.
  const std::string big(16 * 1024, 'p');
  // Sized once and never grown, because atomics cannot be moved. Each reader thread raises its own
  // slot.
  std::vector<std::atomic<int>> got(good.size());
  std::vector<std::thread> readers;
  for (std::size_t k = 0; k < good.size(); ++k)
    readers.emplace_back([&, k] {
      // Ends when no frame has come for 3 s. The participants' connections were made earlier, so
      // just the progress frames are counted, by their event name.
      while (auto f = good[k]->next(3s))
        if (f->find("\"pe-pg\"") != std::string::npos) ++got[k];
    });
  constexpr int kRounds = 30, kPerRound = 30;
  auto worst = std::chrono::steady_clock::duration::zero();
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) s.hub->ProgressExamChange(std::to_string(i), big);
    // The target is cumulative: 30 after the first round and 900 after the last. The next round
    // starts once all three readers have caught up, so they never fall behind by more than one
    // round.
    int want = (round + 1) * kPerRound;
    // Gives up after 4000 sleeps of 500 µs, at least 2 s, so a lost frame fails the checks below
    // and does not hang the test. Such a round also breaks the limit of 1 s.
    for (int w = 0; w < 4000; ++w) {
      bool all = true;
      for (auto& g : got) all = all && g.load() >= want;
      if (all) break;
      std::this_thread::sleep_for(500us);
    }
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
  }
  for (auto& g : got) EXPECT_EQ(g.load(), kRounds * kPerRound);
  EXPECT_LT(worst, 1s) << "slowest round";
  EXPECT_GT(s.hub->stats().messages_dropped, 0u);  // the silent proctor's
  for (auto& t : readers) t.join();  // each ends 3 s after its last frame
  // Taken after the readers have ended, so it covers the whole time in which warnings could be
  // written, including their last 3 s of silence.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  const std::string text = log.text();
  std::size_t lines = 0;
  for (auto at = text.find("drop message: client too slow"); at != std::string::npos;
       at = text.find("drop message: client too slow", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  // The division is on whole seconds: a run of 25 s allows 1 + 2 + 1 = 4 lines, one for the first
  // warning and one to spare at the edges. A warning for every dropped frame would go far beyond
  // that.
  EXPECT_LE(lines, static_cast<std::size_t>(1 + secs / 10 + 1)) << "one line per stalled socket every 10 s";
}

}  // namespace
}  // namespace cbt
