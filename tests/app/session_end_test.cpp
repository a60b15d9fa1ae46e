// A session ends everywhere it lives: the token row, the cache, the open websockets and the chat
// streams. The whole server wired as it runs (real routes, guards, services, hub and repositories)
// over a database of its own, since a restore and role edits reach every test that shares one;
// real websocket clients on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/auth_fixture.hpp"
#include "app/lock_holder.hpp"
#include "app/scan_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "app/ws_client.hpp"
#include "app/zip_fixture.hpp"
#include "container/wiring.hpp"
#include "domain/backup.hpp"
#include "helper/backup_payload.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/setting_repository.hpp"
#include "repository/trash_repository.hpp"
#include "service/hub_service.hpp"
#include "repository/sessions.hpp"
#include "support/http_client.hpp"
#include "util/crypto.hpp"

namespace {

using namespace cbt;
using namespace std::chrono_literals;
using cbt::authtest::data_of;
using cbt::authtest::field_text;
using cbt::authtest::rows_text;
using cbt::testing::TempDir;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kPassword = "rahasia-123";

// A websocket client that also tells who ended its socket.
struct WsClient : wstest::WsClient {
  // A loaded machine may take a while to pass a frame on: wait longer than the live tests do.
  std::optional<std::string> next(std::chrono::milliseconds within = 10s) { return wstest::WsClient::next(within); }
  // True when the server ended the socket: the read fails at once instead of waiting.
  bool ended_by_server() {
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      auto frame = next(10s);
      if (!frame) return std::chrono::steady_clock::now() - began < 9s;
      // Frames queued before the ending may still arrive; nothing after it does.
    }
  }
};

class Database : public dbtest::ScratchDatabase {
 public:
  Database() : ScratchDatabase("cbt_se", true) {}
};

// The server as main() wires it, with the live hub on.
class App {
 public:
  App(const Database& database, const std::string& storage) {
    cfg.Storage.Path = storage;
    cfg.Server.WebSocketActive = true;
    cfg.Security.BackupKey = kKey;
    cfg.Security.DbTextKey = "0123456789abcdef0123456789ABCDEF";
    cfg.Server.ServerAssetURL = "https://cbt.example.sch.id";
    auto conf = dbtest::db_conf();
    conf.Name = database.name();
    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 16, conf)));
    repository::BigCacheOptions co;
    co.sweeper = false;
    repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.CacheExamRepository = repository::NewBigCache(std::chrono::seconds(15), co);
    container::BuildRepositories(repo, db, cfg);
    repo.DbRepository = repository::NewDbRepository(db);
    repo.SettingRepository = repository::NewSettingRepository(db);
    repo.TrashRepository = repository::NewTrashRepository(cfg.Storage.Path);
    container::BuildHelpers(helper, repo, cfg);
    helper.SettingSingletonHelper = helper::NewSettingSingletonHelper(repo);
    helper.SettingSingletonHelper->Load(Context::background());
    hub = container::BuildHub(repo);
    container::BuildServices(svc, repo, helper, cfg, hub);
    svc.RoleMenuService->Init(Context::background());
    server = std::make_unique<http::Server>(http::ServerOptions{});
    auto guards = middleware::MakeGuards(svc, helper);
    container::RegisterRoutes(server->router(), repo, helper, svc, cfg, hub, guards);
    port = server->start("127.0.0.1", "0");
  }
  ~App() {
    // Sockets the test left open leave the hub before the server's I/O contexts go.
    for (int i = 0; i < 2500; ++i) {
      auto st = hub->stats();
      if (st.participants == 0 && st.administrators == 0 && st.pending == 0) break;
      std::this_thread::sleep_for(2ms);
    }
    server->stop();
  }

  std::optional<cbt::testing::HttpResponse> call(const std::string& token, std::string_view method,
                                                 std::string_view target, std::string_view body = {}) {
    cbt::testing::HeaderList h;
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return cbt::testing::http_request(port, method, target, h, body);
  }
  int status(const std::string& token, std::string_view method, std::string_view target,
             std::string_view body = {}) {
    auto r = call(token, method, target, body);
    return r ? r->status : -1;
  }

  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  std::shared_ptr<service::HubService> hub;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

struct Admin {
  std::string id, email, token;
};
struct Participant {
  std::string id, token, no_ujian;
};

class SessionEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    database = std::make_unique<Database>();
    app = std::make_unique<App>(*database, storage.path());
    head = admin("EVIL");
  }
  void TearDown() override { app.reset(); }

  std::string sql(const std::string& text) { return rows_text(app->db, text); }

  Admin admin(const std::string& role) {
    Admin a;
    a.id = util::NewUUID();
    a.email = dbtest::uniq("se") + "@sekolah.test";
    sql("INSERT INTO users (id, name, email, password, role, created_at) VALUES ('" + a.id + "', 'Guru', '" + a.email +
        "', '" + util::HashPassword(kPassword, 4) + "', '" + role + "', now())");
    a.token = sign_in(a.email);
    return a;
  }
  std::string sign_in(const std::string& email, const std::string& password = kPassword) {
    auto r = app->call("", "POST", "/api/v1/token/generate",
                       R"({"email":")" + email + R"(","password":")" + password + R"("})");
    return r && r->status == 200 ? field_text(data_of(*r), "token") : std::string();
  }
  // A participant signed in: his row holds the digest of his token.
  Participant participant() {
    Participant p;
    p.id = util::NewUUID();
    p.token = p.id + "|" + util::GenerateRandomString(40);
    sql("INSERT INTO pesertas (id, no_ujian, nama, password, api_token, status, created_at) VALUES ('" + p.id +
        "', '" + dbtest::uniq("N") + "', 'Siswa', 'x', '" + util::GetHash(p.token) + "', 1, now())");
    return p;
  }
  // A participant who signed in through the login route on a registered device of his own.
  Participant signed_in_participant() {
    domain::Peserta row;
    row.Id = util::NewUUID();
    row.NoUjian = dbtest::uniq("N");
    row.Nama = "Siswa";
    row.Password = kPassword;
    row.Status = domain::kPesertaActive;
    row.Sesi = 1;
    app->repo.PesertaRepository->Save(Context::background(), row);
    Participant p;
    p.id = row.Id;
    p.no_ujian = row.NoUjian;
    p.token = sign_in_participant(p);
    return p;
  }
  // Signs him in on a device registered now; answers the token ("" when refused).
  std::string sign_in_participant(const Participant& p) {
    const std::string device = dbtest::uniq("PC");
    sql("INSERT INTO devices (id, device_id, device_name, device_os, created_at) VALUES ('" + util::NewUUID() +
        "', '" + device + "', 'Lab PC', 'Linux', now())");
    cbt::testing::HeaderList h{{"Content-Type", "application/json"}, {"User-Agent", "Mozilla/5.0 test"}};
    auto r = cbt::testing::http_request(app->port, "POST", "/api/v1/token-peserta/generate", h,
                                        R"({"no_ujian":")" + p.no_ujian + R"(","password":")" + kPassword +
                                            R"(","device_id":")" + device + R"("})");
    return r && r->status == 200 ? field_text(data_of(*r), "token") : std::string();
  }
  // A started attempt of his, on a schedule of its own; answers its id.
  std::string running_attempt(const std::string& pesertaId) {
    const std::string jadwal = util::NewUUID(), su = util::NewUUID();
    sql("INSERT INTO jadwals (id, banksoal_id, alias, lama, status_ujian, created_at) VALUES ('" + jadwal +
        "', '[]', 'Ujian', 3600, 1, now())");
    sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, mulai_ujian, mulai_ujian_shadow, "
        "sisa_waktu, status_ujian, created_at) VALUES ('" + su + "', '" + pesertaId + "', '" + jadwal + "', '" +
        util::NewUUID() + "', to_char(now(), 'YYYY-MM-DD HH24:MI:SS'), to_char(now(), 'YYYY-MM-DD HH24:MI:SS'), "
        "3600, 1, now())");
    return su;
  }
  bool valid(const std::string& token) { return app->status(token, "GET", "/api/v1/token/validate") == 200; }

  void wait_hub(std::size_t participants, std::size_t admins) {
    for (int i = 0; i < 2500; ++i) {
      auto s = app->hub->stats();
      if (s.participants == participants && s.administrators == admins && s.pending == 0) return;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "hub never held " << participants << " participant and " << admins << " administrator sockets";
  }
  std::string connected() {
    auto r = app->call(head.token, "GET", "/api/v1/monitor/all-student-status");
    return r ? boost::json::serialize(data_of(*r)) : "<none>";
  }
  std::int64_t announce(const std::string& pesertaId) {
    auto r = app->call(head.token, "POST", "/api/v1/monitor/announcement",
                       R"({"peserta_id":")" + pesertaId + R"(","message":"Tetap fokus"})");
    if (!r || r->status != 200) return -1;
    return data_of(*r).at("sent").as_int64();
  }
  std::string user_body(const Admin& a, const std::string& role, const std::string& password = "") {
    std::string b = R"({"name":"Guru","email":")" + a.email + R"(","role":")" + role + R"(")";
    if (!password.empty()) b += R"(,"password":")" + password + R"(")";
    return b + "}";
  }
  // A master archive whose accounts are the head master alone.
  std::string archive_without_others() {
    domain::BackupGenerated doc;
    doc.users = app->repo.UserRepository->FindByIds(Context::background(), {head.id});
    const std::string path = storage.path() + "/" + dbtest::uniq("master") + ".zip";
    cbt::testing::make_zip(path, {cbt::testing::RawEntry{"backup.qorv", helper::SealPayload(doc, kKey)}});
    return path;
  }

  TempDir storage;
  std::unique_ptr<Database> database;
  std::unique_ptr<App> app;
  Admin head;
};

// Every way an administrator's session ends closes his open monitor socket at once; his token is
// refused, and the broadcasts (a participant's block) no longer reach him.
TEST_F(SessionEnd, EveryEndingOfAnAdministratorsSessionClosesHisSocket) {
  struct Case {
    std::string what;
    std::string role;
    std::function<void(SessionEnd&, const Admin&)> end;
  };
  const std::vector<Case> cases = {
      {"sign-out", "EVIL",
       [](SessionEnd& t, const Admin& a) { EXPECT_EQ(t.app->status(a.token, "GET", "/api/v1/token/revoke"), 200); }},
      {"delete", "EVIL",
       [](SessionEnd& t, const Admin& a) {
         EXPECT_EQ(t.app->status(t.head.token, "DELETE", "/api/v1/users/" + a.id), 200);
       }},
      {"new password", "EVIL",
       [](SessionEnd& t, const Admin& a) {
         EXPECT_EQ(t.app->status(t.head.token, "PUT", "/api/v1/users/" + a.id, t.user_body(a, "EVIL", "baru-456")),
                   200);
       }},
      {"own password", "EVIL",
       [](SessionEnd& t, const Admin& a) {
         EXPECT_EQ(t.app->status(a.token, "PUT", "/api/v1/users-me", t.user_body(a, "EVIL", "baru-456")), 200);
       }},
      {"head master to teacher", "EVIL",
       [](SessionEnd& t, const Admin& a) {
         EXPECT_EQ(t.app->status(t.head.token, "PUT", "/api/v1/users/" + a.id, t.user_body(a, "EVAL")), 200);
       }},
      {"the right leaves his role", "PROC",
       [](SessionEnd& t, const Admin&) {
         EXPECT_EQ(t.app->status(t.head.token, "POST", "/api/v1/role-menus", R"({"code":"PROC","menus":["0001A"]})"),
                   200);
       }},
      {"restore", "EVIL",
       [](SessionEnd& t, const Admin&) {
         EXPECT_EQ(t.app->svc.BackupService->Restore(Context::background(), t.archive_without_others()).Unwritten, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.role == "PROC") {
      ASSERT_EQ(app->status(head.token, "POST", "/api/v1/role-menus", R"({"code":"PROC","menus":["0013A","0001A"]})"),
                200);
    }
    const Admin victim = admin(c.role);
    ASSERT_FALSE(victim.token.empty());
    WsClient mine, other;
    ASSERT_FALSE(mine.connect(app->port, victim.token + ";01"));
    ASSERT_FALSE(other.connect(app->port, head.token + ";01"));
    wait_hub(0, 2);

    c.end(*this, victim);
    EXPECT_TRUE(mine.ended_by_server());
    wait_hub(0, 1);
    // The role edit refuses his token only at the permission; every other ending refuses it.
    if (c.role != "PROC") {
      EXPECT_FALSE(valid(victim.token));
    }

    // A block still reaches the proctor who stays, never the closed socket.
    const Participant p = participant();
    ASSERT_EQ(app->status(head.token, "POST", "/api/v1/pesertas-in-activate",
                          R"({"ids":[")" + p.id + R"("],"reason":"curang"})"),
              200);
    EXPECT_EQ(other.next().value_or("<none>"),
              R"({"event":"co-bk","data":{"peserta_id":")" + p.id + R"(","is_focus":false}})");
    EXPECT_EQ(app->hub->stats().administrators, 1u);
    if (c.role == "PROC") sql("DELETE FROM role_menus WHERE role_code = 'PROC'");
  }
}

// A sign-out ends the sockets of that token only; the same account's other page stays.
TEST_F(SessionEnd, ASignOutClosesOnlyTheSocketsOfItsToken) {
  const std::string second = sign_in(head.email);
  WsClient first, other;
  ASSERT_FALSE(first.connect(app->port, head.token + ";01"));
  ASSERT_FALSE(other.connect(app->port, second + ";01"));
  wait_hub(0, 2);
  EXPECT_EQ(app->status(head.token, "GET", "/api/v1/token/revoke"), 200);
  EXPECT_TRUE(first.ended_by_server());
  wait_hub(0, 1);
  head.token = second;
  const Participant p = participant();
  ASSERT_EQ(app->status(second, "POST", "/api/v1/pesertas-in-activate", R"({"ids":[")" + p.id + R"("],"reason":"x"})"),
            200);
  EXPECT_EQ(other.next().value_or("<none>"), R"({"event":"co-bk","data":{"peserta_id":")" + p.id + R"(","is_focus":false}})");
}

// Every ending of a participant's session closes his exam socket at once: a login reset, a new
// password, a delete or a block by the administrators, the forced finish or reset of his running
// attempt, and a sign-in of his on another device. He leaves the proctors' connected list, the
// proctors hear him go, announcements reach nobody and his token is refused.
TEST_F(SessionEnd, EveryEndingOfAParticipantsSessionClosesHisSocket) {
  struct Case {
    std::string what;
    std::function<void(SessionEnd&, const Participant&)> end;
    std::string last;  // what his socket hears before it closes
  };
  // An administrators' route whose body names him ("$").
  auto route = [](std::string path, std::string body) {
    return [path, body](SessionEnd& t, const Participant& p) {
      std::string b = body;
      b.replace(b.find('$'), 1, p.id);
      EXPECT_EQ(t.app->status(t.head.token, "POST", path, b), 200);
    };
  };
  // An administrators' route on his running attempt.
  auto attempt = [](std::string path) {
    return [path](SessionEnd& t, const Participant& p) {
      EXPECT_EQ(t.app->status(t.head.token, "POST", path, R"({"id":[")" + t.running_attempt(p.id) + R"("]})"), 200);
    };
  };
  const std::vector<Case> cases = {
      {"login reset", route("/api/v1/pesertas-login/reset", R"({"id":["$"]})"), ""},
      {"new password", route("/api/v1/pesertas-regenerate-password", R"({"id":["$"]})"), ""},
      {"delete", route("/api/v1/pesertas/delete", R"({"id":["$"]})"), ""},
      {"block", route("/api/v1/pesertas-in-activate", R"({"ids":["$"],"reason":"curang"})"),
       R"({"event":"co-bk","data":"curang"})"},
      {"forced finish", attempt("/api/v1/siswa-ujians-finish"), ""},
      {"attempt reset", attempt("/api/v1/siswa-ujians-reset"), ""},
      {"a sign-in on another device",
       [](SessionEnd& t, const Participant& p) { EXPECT_FALSE(t.sign_in_participant(p).empty()); }, ""},
  };
  WsClient proctor;
  ASSERT_FALSE(proctor.connect(app->port, head.token + ";01"));
  wait_hub(0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Participant p = signed_in_participant();
    ASSERT_FALSE(p.token.empty());
    WsClient exam;
    ASSERT_FALSE(exam.connect(app->port, p.token + ";00"));
    const std::string online = proctor.next().value_or("<none>");
    EXPECT_NE(online.find(R"("is_active":true)"), std::string::npos) << online;
    wait_hub(1, 1);
    EXPECT_NE(connected().find(p.id), std::string::npos);
    EXPECT_EQ(announce(p.id), 1);
    EXPECT_NE(exam.next().value_or("<none>").find(R"("event":"an-msg")"), std::string::npos);

    c.end(*this, p);
    if (!c.last.empty()) {
      EXPECT_EQ(exam.next().value_or("<none>"), c.last);
    }
    EXPECT_TRUE(exam.ended_by_server());
    // Gone from the list as soon as the change answered, before the socket's own removal.
    EXPECT_EQ(connected(), "null");
    EXPECT_EQ(announce(p.id), 0);
    EXPECT_NE(app->status(p.token, "GET", "/api/v1/token-peserta/validate"), 200);
    // The proctors hear him go (and, for a block, of the block), in either order.
    std::vector<std::string> heard;
    for (int i = 0; i < (c.last.empty() ? 1 : 2); ++i) heard.push_back(proctor.next().value_or("<none>"));
    bool offline = false;
    for (const auto& h : heard) offline = offline || h.find(R"("is_active":false)") != std::string::npos;
    EXPECT_TRUE(offline) << heard.front();
    wait_hub(0, 1);
  }
}

// A new name or photo reaches a participant's cached session at once.
TEST_F(SessionEnd, AParticipantsCachedSessionShowsHisNewNameAndPhoto) {
  const Participant p = participant();
  auto me = [&] {
    auto r = app->call(p.token, "GET", "/api/v1/token-peserta/validate");
    return r && r->status == 200 ? boost::json::serialize(data_of(*r)) : std::string("<refused>");
  };
  ASSERT_NE(me().find("Siswa"), std::string::npos) << me();  // now cached
  // An edit that keeps the password: the session stays, with the new name.
  auto row = app->repo.PesertaRepository->FindById(Context::background(), p.id);
  const std::string body = R"({"no_ujian":")" + row.NoUjian + R"(","nama":"Siswa Baru","password":")" +
                           row.Password + R"(","status":1,"sesi":1,"agama_id":"a1","jurusan_id":"j1"})";
  auto r = app->call(head.token, "PUT", "/api/v1/pesertas/" + p.id, body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_NE(me().find("Siswa Baru"), std::string::npos) << me();
  EXPECT_EQ(sql("SELECT api_token FROM pesertas WHERE id = '" + p.id + "'"), util::GetHash(p.token));
  // A photo import keeps the session too, with the new photo.
  const std::string zip = storage.path() + "/" + dbtest::uniq("photos") + ".zip";
  cbt::testing::make_zip(zip, {cbt::testing::RawEntry{"fotos/" + row.NoUjian + ".jpg", scantest::plain_jpeg(40, 30, 128)}});
  const auto imported = app->svc.PesertaService->BulkPhoto(Context::background(), zip);
  EXPECT_TRUE(imported.Unassigned.empty() && imported.NotRead.empty());
  EXPECT_NE(me().find("fotos/" + row.NoUjian + ".jpg"), std::string::npos) << me();
  EXPECT_EQ(sql("SELECT api_token FROM pesertas WHERE id = '" + p.id + "'"), util::GetHash(p.token));
}

// An edit whose token deletion fails stores nothing: the old password and the old token both
// stand, and the demoted rights never take effect halfway.
TEST_F(SessionEnd, AFailedTokenDeletionUndoesTheChangeThatEndedTheSessions) {
  const Admin victim = admin("EVIL");
  dbtest::RefusingTrigger refuse("personal_access_tokens", "DELETE", "OLD.tokenable_id = '" + victim.id + "'",
                                 "refused", database->name());
  EXPECT_EQ(app->status(head.token, "PUT", "/api/v1/users/" + victim.id, user_body(victim, "EVAL", "baru-456")), 500);
  EXPECT_EQ(sql("SELECT role FROM users WHERE id = '" + victim.id + "'"), "EVIL");
  EXPECT_FALSE(sign_in(victim.email).empty()) << "the old password still opens it";
  EXPECT_TRUE(valid(victim.token));
  EXPECT_EQ(app->status(head.token, "DELETE", "/api/v1/users/" + victim.id), 500);
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE id = '" + victim.id + "'"), "1");
}

// A delete and a sign-in of the same account at once: whichever the row lock lets in first, no
// token of the account is left, in the table or the cache.
TEST_F(SessionEnd, ASignInRacingADeleteLeavesNoSession) {
  const Admin victim = admin("EVIL");
  std::string raced;
  int deleted = 0;
  {
    locktest::LockHolder hold(app->db);
    hold.run("SELECT 1 FROM users WHERE id = '" + victim.id + "' FOR UPDATE");
    EXPECT_TRUE(hold.release_once_waited({
        [&] { raced = sign_in(victim.email); },
        [&] { deleted = app->status(head.token, "DELETE", "/api/v1/users/" + victim.id); },
    }));
  }
  EXPECT_EQ(deleted, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM personal_access_tokens WHERE tokenable_id = '" + victim.id + "'"), "0");
  EXPECT_FALSE(valid(victim.token));
  if (!raced.empty()) {
    EXPECT_FALSE(valid(raced));
  }
}

// A restore writes no participant token back and ends the sessions of the accounts it changes;
// the head master's own, unchanged, stays.
TEST_F(SessionEnd, ARestoreRevivesNoSession) {
  const Participant p = participant();
  domain::BackupGenerated doc;
  doc.users = app->repo.UserRepository->FindByIds(Context::background(), {head.id});
  doc.pesertas = app->repo.PesertaRepository->FindByIds(Context::background(), {p.id});
  ASSERT_EQ(doc.pesertas.size(), 1u);
  ASSERT_TRUE(doc.pesertas[0].ApiToken.valid);
  const std::string path = storage.path() + "/restore.zip";
  cbt::testing::make_zip(path, {cbt::testing::RawEntry{"backup.qorv", helper::SealPayload(doc, kKey)}});
  WsClient exam;
  ASSERT_FALSE(exam.connect(app->port, p.token + ";00"));
  wait_hub(1, 0);

  EXPECT_EQ(app->svc.BackupService->Restore(Context::background(), path).Unwritten, 0u);
  EXPECT_EQ(sql("SELECT coalesce(api_token, 'NULL') FROM pesertas WHERE id = '" + p.id + "'"), "NULL");
  EXPECT_NE(app->status(p.token, "GET", "/api/v1/token-peserta/validate"), 200);
  EXPECT_TRUE(exam.ended_by_server());
  EXPECT_TRUE(valid(head.token));
}

}  // namespace

namespace {

// An open chat stream belongs to its account: the account's ending stops it, another's does not.
TEST(SessionStreams, AnAccountsEndingStopsItsChatStreamsOnly) {
  namespace sessions = cbt::sessions;
  const std::string mine = cbt::util::NewUUID(), other = cbt::util::NewUUID();
  sessions::StreamWatch a(sessions::Kind::User, mine), b(sessions::Kind::User, other);
  sessions::StreamWatch p(sessions::Kind::Peserta, mine);  // a participant of the same id is someone else
  sessions::Ending e;
  e.kind = sessions::Kind::User;
  e.id = mine;
  e.token_hash = "one-token";  // a sign-out stops the account's streams too
  sessions::End(nullptr, e);
  EXPECT_TRUE(a.ended());
  EXPECT_FALSE(b.ended());
  EXPECT_FALSE(p.ended());
}

}  // namespace
