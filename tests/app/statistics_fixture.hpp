#pragma once
// An in-process server with the sign-in, item-analysis and bank-statistics routes over the real
// wiring, the real guards, the test database and a storage folder of its own, plus writers of the
// rows the statistics read (banks, questions and options, schedules, attempts, papers, results),
// straight into their tables. Everything made through it is removed at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/registrars.hpp"
#include "app/auth_fixture.hpp"
#include "app/storage_fixture.hpp"
#include "app/wired_fixture.hpp"
#include "component/db.hpp"
#include "config/config.hpp"
#include "container/wiring.hpp"
#include "db/db_env.hpp"
#include "domain/banksoal_summary.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_summary.hpp"
#include "domain/user.hpp"
#include "http/server.hpp"
#include "middleware/guards.hpp"
#include "repository/cache_repository.hpp"
#include "repository/db_repository.hpp"
#include "repository/trash_repository.hpp"
#include "service/role_menu_service.hpp"
#include "support/http_client.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace cbt::stattest {

using authtest::code_of;
using authtest::data_of;
using authtest::message_of;
using authtest::sql_text;
using authtest::sql_text_array;
using cbt::testing::HttpResponse;

inline constexpr const char* kAssetURL = "https://cbt.example.sch.id";

// One paper row as a test writes it.
struct Answer {
  std::string soal, peserta;
  std::string jawab;  // "" writes NULL
  bool answered = true;
  bool correct = false;
  double point = 0;
  std::string jadwal = "j";
};

class StatsServer {
 public:
  StatsServer() {
    wiredtest::wire(cfg, storage.path(), kAssetURL, db, repo, helper, svc);

    guards = middleware::MakeGuards(svc, helper);
    auto& r = server.router();
    api::NewAuth(r, svc, guards.AuthenticateUser, guards.AuthenticateBrowser);
    api::NewBanksoalSummary(r, svc, guards.AuthenticateUser, guards.AuthorizationCheck);
    api::NewSoalSummary(r, svc, guards.AuthenticateUser);
    port = server.start("127.0.0.1", "0");
  }

  ~StatsServer() {
    server.stop();
    auto quiet = [this](const std::string& text) {
      try {
        sql(text);
      } catch (const std::exception&) {
      }
    };
    const std::string banks = sql_text_array(banks_);
    for (const char* t : {"soal_summaries", "banksoal_summaries", "jawaban_pesertas", "hasil_ujians", "siswa_ujians"})
      quiet(std::string("DELETE FROM ") + t + " WHERE banksoal_id = ANY(" + banks + ")");
    quiet("DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id = ANY(" + banks + "))");
    quiet("DELETE FROM soals WHERE banksoal_id = ANY(" + banks + ")");
    quiet("DELETE FROM banksoals WHERE id = ANY(" + banks + ")");
    quiet("DELETE FROM matpels WHERE id = ANY(" + sql_text_array(matpels_) + ")");
    quiet("DELETE FROM jadwals WHERE id = ANY(" + sql_text_array(jadwals_) + ")");
    for (const auto& id : users_) {
      quiet("DELETE FROM personal_access_tokens WHERE tokenable_id = " + sql_text(id));
      quiet("DELETE FROM users WHERE id = " + sql_text(id));
    }
    for (const auto& role : roles_) quiet("DELETE FROM role_menus WHERE role_code = " + sql_text(role));
  }

  struct Admin {
    std::string id, token;
  };
  // A signed-in administrator whose role holds `codes`.
  Admin admin(const std::vector<std::string>& codes) {
    std::string role = dbtest::uniq("SR");
    roles_.push_back(role);
    svc.RoleMenuService->Store(Context::background(), {role, codes});
    auto a = authtest::sign_in_new_admin(*repo.UserRepository, [this](auto&&... args) { return call(args...); }, role,
                                         "Admin " + role, "stats");
    users_.push_back(a.id);
    return {a.id, a.token};
  }

  std::string matpel(const std::string& nama) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO matpels (id, kode_mapel, nama, created_at) VALUES (" + sql_text(id) + ", 'MP', " + sql_text(nama) +
        ", now())");
    matpels_.push_back(id);
    return id;
  }
  // A bank; sequenceType 1 orders its questions by their sequence numbers.
  std::string bank(const std::string& code = "", const std::string& matpelId = "", std::int64_t sequenceType = 0) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO banksoals (id, kode_banksoal, matpel_id, sequence_type, created_at) VALUES (" + sql_text(id) +
        ", " + sql_text(code.empty() ? dbtest::uniq("BANK") : code) + ", " +
        (matpelId.empty() ? "NULL" : sql_text(matpelId)) + ", " + std::to_string(sequenceType) +
        ", clock_timestamp())");
    banks_.push_back(id);
    return id;
  }
  // An id that the cleanup treats as a bank (statistics of an id naming no bank).
  std::string bank_id_only() {
    banks_.push_back(util::NewUUID());
    return banks_.back();
  }
  std::string soal(const std::string& bankId, int tipe, int sequence = 0) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO soals (id, banksoal_id, tipe_soal, pertanyaan, sequence, created_at) VALUES (" + sql_text(id) +
        ", " + sql_text(bankId) + ", " + std::to_string(tipe) + ", '<p>soal</p>', " + std::to_string(sequence) +
        ", clock_timestamp())");
    return id;
  }
  // An option of a question with the given id; options are created in call order.
  void option(const std::string& soalId, const std::string& id, bool correct) {
    sql("INSERT INTO jawaban_soals (id, soal_id, text_jawaban, correct, label_mark, created_at) VALUES (" +
        sql_text(id) + ", " + sql_text(soalId) + ", 'opsi', " + (correct ? "true" : "false") + ", '', clock_timestamp())");
  }
  std::string jadwal(std::int64_t lama) {
    const std::string id = util::NewUUID();
    sql("INSERT INTO jadwals (id, alias, banksoal_id, tanggal, mulai, lama, status_ujian, sesi, setting, created_by, "
        "created_at) VALUES (" + sql_text(id) + ", 'Jadwal', '[]', '2026-01-01', '07:30', " + std::to_string(lama) +
        ", 0, 1, '{}', '', now())");
    jadwals_.push_back(id);
    return id;
  }
  void attempt(const std::string& bankId, const std::string& jadwalId, std::int64_t status, std::int64_t sisa) {
    sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, sisa_waktu, status_ujian, created_at) VALUES (" +
        sql_text(util::NewUUID()) + ", " + sql_text(util::NewUUID()) + ", " + sql_text(jadwalId) + ", " +
        sql_text(bankId) + ", " + std::to_string(sisa) + ", " + std::to_string(status) + ", now())");
  }
  void result(const std::string& bankId, const std::string& pesertaId, double checkPoint, double max = 0,
              double autoPoint = 0, double manual = 0) {
    db.on(Context::background())
        .exec(component::Insert("hasil_ujians")
                  .columns({"id", "ujian_id", "banksoal_id", "peserta_id", "jadwal_id", "check_point",
                            "check_point_max", "check_point_auto", "check_point_manual", "created_at"})
                  .values(util::NewUUID(), util::NewUUID(), bankId, pesertaId, std::string("j"), checkPoint, max,
                          autoPoint, manual, Time{timeutil::now_us()}));
  }
  void answers(const std::string& bankId, const std::vector<Answer>& list) {
    std::vector<domain::JawabanPeserta> rows;
    for (const auto& a : list) {
      domain::JawabanPeserta r;
      r.Id = util::NewUUID();
      r.BanksoalId = bankId;
      r.SoalId = a.soal;
      r.PesertaId = a.peserta;
      r.JadwalId = a.jadwal;
      if (!a.jawab.empty()) r.Jawab = NullString(a.jawab);
      r.Answered = a.answered;
      r.Iscorrect = a.correct;
      r.Point = a.point;
      r.CreatedAt = NullTime(Time{timeutil::now_us()});
      rows.push_back(std::move(r));
    }
    db.on(Context::background()).insert_records("jawaban_pesertas", rows);
  }

  std::optional<HttpResponse> call(std::string_view method, std::string_view target,
                                   const cbt::testing::HeaderList& headers = {}, std::string_view body = {}) {
    return cbt::testing::http_request(port, method, target, headers, body);
  }
  std::optional<HttpResponse> as(const Admin& a, std::string_view method, std::string_view target) {
    return call(method, target, {{"Authorization", "Bearer " + a.token}});
  }

  // One statement on the test database: rows as lines, fields split by '|', NULL as "".
  std::string sql(const std::string& text) { return authtest::rows_text(db, text); }

  cbt::testing::TempDir storage;
  config::Config cfg;
  component::Db db;
  container::Repository repo;
  container::Helper helper;
  container::Service svc;
  middleware::Guards guards;
  http::Server server{http::ServerOptions{}};
  unsigned short port = 0;

 private:
  std::vector<std::string> users_, roles_, banks_, matpels_, jadwals_;
};

}  // namespace cbt::stattest
