#pragma once
// An in-process server with the participant, group, membership, room and device routes over their
// real services and repositories on the test database, the real guards and a storage folder of
// its own. Everything it makes carries a prefix unique to the test process (the test binaries
// share one database) and is removed when it goes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/route_fixture.hpp"
#include "domain/auth_peserta.hpp"
#include "domain/device.hpp"
#include "domain/group.hpp"
#include "domain/peserta.hpp"
#include "domain/room.hpp"
#include "helper/storage_helper.hpp"
#include "repository/access_token_repository.hpp"
#include "repository/agama_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/event_repository.hpp"
#include "repository/group_repository.hpp"
#include "repository/jurusan_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/role_menu_repository.hpp"
#include "repository/room_repository.hpp"
#include "repository/setting_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/auth_peserta_service.hpp"
#include "service/auth_service.hpp"
#include "service/device_service.hpp"
#include "service/group_member_service.hpp"
#include "service/group_service.hpp"
#include "service/hub_service.hpp"
#include "service/peserta_service.hpp"
#include "service/room_service.hpp"
#include "service/setting_service.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "util/xlsx/xlsx.hpp"

namespace cbt::pesertatest {

using namespace routetest::names;

class PesertaServer : public routetest::RouteServer {
 public:
  // With `liveHub` the live exam hub runs and SERVER_WS_ACTIVE is on.
  explicit PesertaServer(bool liveHub = false) {
    cfg.Server.WebSocketActive = liveHub;
    wire({2, 24});
    if (liveHub) {
      hub = container::BuildHub(repo);
      hub->HubSocketConnection();
    }
    start([&](http::Router& r) {
      const api::Validator v;
      const auto& user = guards.AuthenticateUser;
      const auto& authz = guards.AuthorizationCheck;
      api::NewPeserta(r, svc, v, cfg, hub, user, authz);
      api::NewGroup(r, svc, v, user, authz);
      api::NewGroupMember(r, svc, v, user, authz);
      api::NewRoom(r, svc, user, authz);
      api::NewRoomMember(r, svc, user, authz);
      api::NewDevice(r, svc, user, authz);
      // A participant route behind the participant guard, for the session checks.
      r.get("/peserta-only", {guards.AuthenticatePeserta},
            [](http::Request&, http::Response& res) { res.json(200, dto::success(std::string("ok"))); });
    });

    prefix = dbtest::uniq("T");
    agamaId = util::NewUUID();
    jurusanId = util::NewUUID();
    sql("INSERT INTO agamas (id, kode, nama) VALUES (" + sql_text(agamaId) + ", " + sql_text(prefix + "-A") +
        ", 'Agama Uji')");
    sql("INSERT INTO jurusans (id, kode, nama) VALUES (" + sql_text(jurusanId) + ", " + sql_text(prefix + "-J") +
        ", 'Jurusan Uji')");
    std::vector<std::string> all{"0001A", "0001B", "0001C", "0001D", "0001E", "0001F", "0001G", "0001H", "0001I",
                                 "0015A", "0004A", "0004B", "0004C", "0004D", "0021K", "0021L", "0021M", "0021N",
                                 "0022A", "0022B", "0022C", "0022D", "0024A"};
    admin = make_admin(role(all, prefix + "-R"));
  }

  ~PesertaServer() {
    server.stop();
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
  }

  Admin make_admin(const std::string& role) { return sign_in_admin(role, "Operator", "peserta"); }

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
    const std::string token = p.Id + "|" + util::GenerateRandomString(40);
    const auto seen = repo.PesertaRepository->FindByNoUjianAndPassword(Context::background(), p.NoUjian, p.Password);
    domain::InSingle(*repo.DbRepository, Context::background(), [&](domain::Tx& tx) {
      repo.PesertaRepository->SetApiTokenTx(Context::background(), tx, p.Id, util::GetHash(token), seen.StoredPassword,
                                            false);
    });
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

  std::optional<HttpResponse> as_admin(std::string_view method, std::string_view target, std::string_view body = {}) {
    return as(admin, method, target, body);
  }
  // A multipart upload of `bytes` as file `field` (and text fields), as the administrator.
  std::optional<HttpResponse> upload(std::string_view target, const std::string& field, const std::string& bytes,
                                     const Fields& values = {}) {
    return RouteServer::upload(admin, target, field, bytes, values, "../upload.bin", "application/octet-stream");
  }

  cbt::testing::TempDir uploads;
  std::shared_ptr<service::HubService> hub;
  std::string prefix, agamaId, jurusanId;
  Admin admin;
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
