#pragma once
// An in-process server with the participant, group, membership, room and device routes over their
// real services and repositories on the test database, the real guards and a storage folder of
// its own. Everything it makes carries a prefix unique to the test process (the test binaries
// share one database) and is removed when it goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/registrars.hpp"
#include "app/auth_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "component/db.hpp"
#include "config/config.hpp"
#include "db/db_env.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/device.hpp"
#include "domain/group.hpp"
#include "domain/peserta.hpp"
#include "domain/room.hpp"
#include "helper/storage_helper.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/access_token_repository.hpp"
#include "repository/agama_repository.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/event_repository.hpp"
#include "repository/group_repository.hpp"
#include "repository/jurusan_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/role_menu_repository.hpp"
#include "repository/room_repository.hpp"
#include "repository/setting_repository.hpp"
#include "repository/trash_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/auth_peserta_service.hpp"
#include "service/auth_service.hpp"
#include "service/device_service.hpp"
#include "service/group_member_service.hpp"
#include "service/group_service.hpp"
#include "service/hub_service.hpp"
#include "service/peserta_service.hpp"
#include "service/role_menu_service.hpp"
#include "service/room_service.hpp"
#include "service/setting_service.hpp"
#include "support/http_client.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::pesertatest {

using authtest::body_json;
using authtest::code_of;
using authtest::data_of;
using authtest::message_of;
using authtest::sql_text;
using cbt::testing::HttpResponse;

inline constexpr const char* kAssetURL = "https://cbt.example.sch.id";
inline const std::string kTextKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes

class PesertaServer {
 public:
  // With `liveHub` the live exam hub runs and SERVER_WS_ACTIVE is on.
  explicit PesertaServer(bool liveHub = false) {
    cfg.Storage.Path = storage.path();
    cfg.Server.WebSocketActive = liveHub;
    cfg.Server.ServerAssetURL = kAssetURL;
    cfg.Security.DbTextKey = kTextKey;

    db = component::Db(component::Pool::open(dbtest::pool_opts(2, 24)));
    repo.DbRepository = repository::NewDbRepository(db);
    repo.UserRepository = repository::NewUserRepository(db);
    repo.AccessTokenRepository = repository::NewAccessTokenRepository(db);
    repo.RoleMenuRepository = repository::NewRoleMenuRepository(db);
    repo.SettingRepository = repository::NewSettingRepository(db);
    repository::BigCacheOptions co;
    co.sweeper = false;
    repo.CacheGeneralRepository = repository::NewBigCache(std::chrono::seconds(31104000), co);
    repo.TrashRepository = repository::NewTrashRepository(storage.path());
    repo.AgamaRepository = repository::NewAgamaRepository(db);
    repo.JurusanRepository = repository::NewJurusanRepository(db);
    repo.PesertaRepository = repository::NewPesertaRepository(db, cfg);
    repo.GroupRepository = repository::NewGroupRepository(db);
    repo.GroupMemberRepository = repository::NewGroupMemberRepository(db);
    repo.RoomRepository = repository::NewRoomRepository(db);
    repo.RoomMemberRepository = repository::NewRoomMemberRepository(db);
    repo.DeviceRepository = repository::NewDeviceRepository(db);
    repo.EventRepository = repository::NewEventRepository(db);
    settings = std::make_shared<authtest::MemorySettingsHelper>();
    helper.SettingSingletonHelper = settings;
    helper.StorageHelper = helper::NewStorageHelper(cfg);

    svc.AuthService = service::NewAuthService(repo);
    svc.RoleMenuService = service::NewRoleMenuService(repo);
    svc.RoleMenuService->Init(Context::background());
    svc.SettingService = service::NewSettingService(repo, helper, cfg);
    svc.PesertaService = service::NewPesertaService(repo, helper, cfg);
    svc.GroupService = service::NewGroupService(repo);
    svc.GroupMemberService = service::NewGroupMemberService(repo);
    svc.RoomService = service::NewRoomService(repo);
    svc.DeviceService = service::NewDeviceService(repo, helper);
    svc.AuthPesertaService = service::NewAuthPesertaService(repo, helper, svc);

    guards = middleware::MakeGuards(svc, helper);
    auto& r = server.router();
    const api::Validator v;
    const auto& user = guards.AuthenticateUser;
    const auto& authz = guards.AuthorizationCheck;
    api::NewAuth(r, svc, user, guards.AuthenticateBrowser);
    if (liveHub) {
      hub = service::NewHubService(repo.CacheGeneralRepository);
      hub->HubSocketConnection();
    }
    api::NewPeserta(r, svc, v, cfg, hub, user, authz);
    api::NewGroup(r, svc, v, user, authz);
    api::NewGroupMember(r, svc, v, user, authz);
    api::NewRoom(r, svc, user, authz);
    api::NewRoomMember(r, svc, user, authz);
    api::NewDevice(r, svc, user, authz);
    // A participant route behind the participant guard, for the session checks.
    r.get("/peserta-only", {guards.AuthenticatePeserta},
          [](http::Request&, http::Response& res) { res.json(200, dto::success(std::string("ok"))); });
    port = server.start("127.0.0.1", "0");

    prefix = dbtest::uniq("T");
    agamaId = util::NewUUID();
    jurusanId = util::NewUUID();
    sql("INSERT INTO agamas (id, kode, nama) VALUES (" + sql_text(agamaId) + ", " + sql_text(prefix + "-A") +
        ", 'Agama Uji')");
    sql("INSERT INTO jurusans (id, kode, nama) VALUES (" + sql_text(jurusanId) + ", " + sql_text(prefix + "-J") +
        ", 'Jurusan Uji')");
    const std::string role = prefix + "-R";
    roles_.push_back(role);
    std::vector<std::string> all{"0001A", "0001B", "0001C", "0001D", "0001E", "0001F", "0001G", "0001H", "0001I",
                                 "0015A", "0004A", "0004B", "0004C", "0004D", "0021K", "0021L", "0021M", "0021N",
                                 "0022A", "0022B", "0022C", "0022D", "0024A"};
    svc.RoleMenuService->Store(Context::background(), {role, all});
    admin = make_admin(role);
  }

  ~PesertaServer() {
    server.stop();
    auto quiet = [this](const std::string& text) {
      try {
        sql(text);
      } catch (const std::exception&) {
      }
    };
    const std::string like = sql_text(prefix + "%");
    const std::string mine = "(SELECT id FROM pesertas WHERE no_ujian LIKE " + like + ")";
    quiet("DELETE FROM group_members WHERE student_id IN " + mine +
          " OR group_id IN (SELECT id FROM groups WHERE name LIKE " + like + ")");
    quiet("DELETE FROM room_members WHERE student_id IN " + mine +
          " OR event_id IN (SELECT id FROM events WHERE name LIKE " + like + ")");
    quiet("DELETE FROM pesertas WHERE no_ujian LIKE " + like);
    quiet("DELETE FROM groups WHERE name LIKE " + like);
    quiet("DELETE FROM rooms WHERE code LIKE " + like);
    quiet("DELETE FROM events WHERE name LIKE " + like);
    quiet("DELETE FROM devices WHERE device_id LIKE " + like);
    quiet("DELETE FROM agamas WHERE id = " + sql_text(agamaId));
    quiet("DELETE FROM jurusans WHERE id = " + sql_text(jurusanId));
    for (const auto& id : users_) {
      quiet("DELETE FROM personal_access_tokens WHERE tokenable_id = " + sql_text(id));
      quiet("DELETE FROM users WHERE id = " + sql_text(id));
    }
    for (const auto& role : roles_) quiet("DELETE FROM role_menus WHERE role_code = " + sql_text(role));
  }

  struct Admin {
    std::string id, token;
  };
  Admin make_admin(const std::string& role) {
    auto a = authtest::sign_in_new_admin(*repo.UserRepository, [this](auto&&... args) { return call(args...); }, role,
                                         "Operator", "peserta");
    users_.push_back(a.id);
    return {a.id, a.token};
  }

  // The exam number `n` of this process.
  std::string no(const std::string& n) const { return prefix + "-" + n; }

  // A participant stored directly (status 1, no session).
  domain::Peserta peserta(const std::string& n, const std::string& password = "pw") {
    domain::Peserta p;
    p.Id = util::NewUUID();
    p.Sesi = 1;
    p.NoUjian = no(n);
    p.AgamaId = agamaId;
    p.JurusanId = jurusanId;
    p.Nama = "Siswa " + n;
    p.Password = password;
    p.Status = 1;
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.PesertaRepository->Save(Context::background(), p);
    return p;
  }

  // Signs the participant in as the participant login does; answers the raw token.
  std::string sign_in(const domain::Peserta& p) {
    const std::string token = util::GenerateRandomString(40);
    repo.PesertaRepository->SetApiToken(Context::background(), p.Id, util::GetHash(token));
    return token;
  }
  // Whether the participant guard accepts the token.
  bool accepted(const std::string& token) {
    auto r = call("GET", "/peserta-only", {{"Authorization", "Bearer " + token}});
    return r && r->status == 200;
  }

  std::string group(const std::string& name, const std::string& parent = "") {
    domain::Group g;
    g.Id = util::NewUUID();
    if (!parent.empty()) g.ParentId = NullString(parent);
    g.Name = prefix + "-" + name;
    g.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.GroupRepository->SaveAll(Context::background(), {g});
    return g.Id;
  }
  std::string event(const std::string& name) {
    domain::Event e{util::NewUUID(), prefix + "-" + name, NullTime(Time{timeutil::now_us()}), {}};
    repo.EventRepository->Save(Context::background(), e);
    return e.Id;
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target,
                                   const cbt::testing::HeaderList& headers = {}, std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }
  std::optional<HttpResponse> as_admin(std::string_view method, std::string_view target, std::string_view body = {}) {
    cbt::testing::HeaderList h{{"Authorization", "Bearer " + admin.token}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }
  // A multipart upload of `bytes` as file `field` (and text fields), as the administrator.
  std::optional<HttpResponse> upload(std::string_view target, const std::string& field, const std::string& bytes,
                                     const std::vector<std::pair<std::string, std::string>>& values = {}) {
    const std::string boundary = "----cbt-boundary-7d3f";
    std::vector<cbt::testing::FormPart> parts;
    for (const auto& [k, v] : values) parts.push_back({k, "", v, ""});
    parts.push_back({field, "../upload.bin", bytes, "application/octet-stream"});
    return call("POST", target,
                {{"Authorization", "Bearer " + admin.token},
                 {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                cbt::testing::multipart_body(boundary, parts));
  }

  // One statement on the test database: the rows as lines, fields split by '|', NULL as "".
  std::string sql(const std::string& text) { return authtest::rows_text(db, text); }

  cbt::testing::TempDir storage;
  cbt::testing::TempDir uploads;
  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  std::shared_ptr<authtest::MemorySettingsHelper> settings;
  std::shared_ptr<service::HubService> hub;
  middleware::Guards guards;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;
  std::string prefix, agamaId, jurusanId;
  Admin admin;

 private:
  std::vector<std::string> users_, roles_;
};

// A workbook whose "Sheet1" holds the rows (texts; "" leaves a cell empty), row 1 first.
inline std::string workbook(const std::vector<std::vector<std::string>>& rows, const std::string& dir) {
  util::xlsx::Writer w;
  auto& sh = w.sheet(0);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      if (!rows[r][c].empty()) sh.set_text(static_cast<int>(r), static_cast<int>(c), rows[r][c]);
  const std::string path = dir + "/" + util::NewUUID() + ".xlsx";
  w.save(path);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace cbt::pesertatest
