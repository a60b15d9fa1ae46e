/*
 * Runs the token, participant login and exam routes in-process, with two collaborators swapped for
 * controllable ones: a general cache whose writes can be made to fail, and an exam closing that
 * marks the attempt and counts the call. A test constructs the server, creates records through its
 * helpers, sends requests through the login and administrator helpers, and checks the responses or
 * the exposed cache and closing objects. Records carry a per-server prefix, by which the
 * destructor deletes them. When the table lock is asked for, it is taken before the wiring and
 * released only after that cleanup.
 */
#pragma once
// An in-process server with the exam-entry routes over their real services and repositories on
// the test database. Administrators are stand-ins ("X-Test-User" names the caller, "X-Test-Codes"
// lists the permission codes he holds); participants go through the real participant guard.
//
// The token in force is the newest row of a table that every test process shares, so the tests
// that read or write "tokens" hold one advisory lock while their fixture lives.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "app/route_fixture.hpp"
#include "domain/device.hpp"
#include "domain/evaluate.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/token.hpp"
#include "helper/storage_helper.hpp"
#include "helper/token_helper.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/group_repository.hpp"
#include "repository/jadwal_peserta_repository.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/sesi_schedule_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "repository/token_repository.hpp"
#include "service/auth_peserta_service.hpp"
#include "service/device_service.hpp"
#include "service/jadwal_peserta_service.hpp"
#include "service/siswa_ujian_peserta_service.hpp"
#include "service/token_service.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::entrytest {

using namespace routetest::names;

// Serialises the test processes that use the shared tokens table.
class TokenTableLock {
 public:
  // Blocks until no other session holds the same key. The lock belongs to the database session,
  // not to a transaction, so it outlasts the work object in this constructor; every process has to
  // use the same number for the exclusion to hold.
  TokenTableLock() : conn_(component::connection_string(dbtest::db_conf())) {
    pqxx::nontransaction w(conn_);
    w.exec("SELECT pg_advisory_lock(1402)");
  }

 private:
  // Holds the lock for as long as it is open; closing the connection on destruction releases it,
  // so no explicit unlock is needed.
  pqxx::connection conn_;
};

// Both settings are read once, in the constructor of the server; changing them later has no effect
// on a running one.
struct Options {
  bool token_lock = false;
  bool cache_in_exam = false;
};

// The general cache with writes that can be made to fail.
class FlakyCache : public domain::CacheRepository {
 public:
  explicit FlakyCache(std::shared_ptr<domain::CacheRepository> inner) : inner_(std::move(inner)) {}
  void Delete(const std::string& key) override { inner_->Delete(key); }
  std::string Get(const std::string& key) override { return inner_->Get(key); }
  // With fail_sets on, the throw comes before the inner cache is touched, so a value stored
  // earlier under the key stays readable. Reads and deletes go on working, which limits the
  // simulated outage to writes.
  void Set(const std::string& key, std::string value, std::chrono::seconds lifetime = {}) override {
    if (fail_sets) throw domain::Failure("cache unavailable");
    inner_->Set(key, std::move(value), lifetime);
  }
  std::optional<std::string> Find(const std::string& key) override { return inner_->Find(key); }
  std::size_t DeletePrefix(const std::string& prefix) override { return inner_->DeletePrefix(prefix); }
  bool has(const std::string& key) { return inner_->Find(key).has_value(); }
  // Atomic, so a test can flip it while another thread is inside Set.
  std::atomic<bool> fail_sets{false};

 private:
  std::shared_ptr<domain::CacheRepository> inner_;
};

// Closing an exam as far as entry needs it: the attempt is marked finished; the calls are counted.
class RecordingClose : public domain::EvaluateHelper {
 public:
  // The call is counted before the update runs, so a failing statement still shows up in calls.
  // Closing the same attempt twice writes the same status again but counts two.
  void FinishExam(const Context&, const std::string& suId) override {
    ++calls;
    test::run_sql("UPDATE siswa_ujians SET status_ujian = 3 WHERE id = " + sql_text(suId));
  }
  // Changes nothing and is not counted, so calls reflects FinishExam alone.
  bool FinishExamTx(const Context&, domain::Tx&, const std::string&, const Time&) override { return false; }
  std::atomic<int> calls{0};
};

class EntryServer : public routetest::RouteServer {
 public:
  explicit EntryServer(Options o = {}) {
    // Taken first, so that waiting for another process happens before anything is wired or
    // started.
    if (o.token_lock) lock_ = std::make_unique<TokenTableLock>();
    cfg.Server.ServerCacheInExam = o.cache_in_exam;
    // The first hook wraps the existing cache repository instead of replacing it, so stored values
    // remain real. Both hooks keep a shared pointer in the fixture, which lets a test steer and
    // inspect the very objects placed in the wiring.
    wire({4, 32,
          [this] {
            cache = std::make_shared<FlakyCache>(repo.CacheGeneralRepository);
            repo.CacheGeneralRepository = cache;
          },
          [this] {
            closing = std::make_shared<RecordingClose>();
            helper.EvaluationHelper = closing;
          }});

    // The header value is taken as the user id without any lookup, so no administrator record has
    // to exist. Without the header the chain ends at 401 and next is not called.
    http::Middleware user = [](http::Request& req, http::Response& res, const http::Next& next) {
      const std::string* id = req.header("X-Test-User");
      if (!id) {
        res.json(401, dto::NewErrResponse("unauthenticated"));
        return;
      }
      dto::UserData u;
      u.Id = *id;
      u.Role = "EVIL";
      req.ctx.set_value(dto::kUserKey, u);
      next();
    };
    api::Authz authz = [](const std::string& code) -> http::Middleware {
      return [code](http::Request& req, http::Response& res, const http::Next& next) {
        const std::string* held = req.header("X-Test-Codes");
        // Commas are put around both the list and the code so that only whole codes match: in
        // ",ab,c," the search for ",a," fails and ",c," succeeds. Spaces are not trimmed, so the
        // header has to read "ab,c" and not "ab, c".
        if (!held || ("," + *held + ",").find("," + code + ",") == std::string::npos) {
          res.json(403, dto::NewErrResponse("oops.., kamu tidak diizinkan untuk mengakses menu ini"));
          return;
        }
        next();
      };
    };
    start([&](http::Router& r) {
      api::NewToken(r, svc, user, authz);
      api::NewAuthPeserta(r, svc, guards.AuthenticatePeserta);
      api::NewUjian(r, svc, guards.AuthenticatePeserta);
    });
    prefix = dbtest::uniq("E");
  }
  ~EntryServer() {
    // Stopping the server comes first, so that no request can add rows while the cleanup runs.
    server.stop();
    const std::string like = sql_text(prefix + "%");
    // Finds the participants by their exam number at the time each delete runs, so the rows that
    // depend on them have to go before the pesertas themselves; afterwards this subquery would be
    // empty.
    const std::string mine = "(SELECT id FROM pesertas WHERE no_ujian LIKE " + like + ")";
    for (const std::string& q :
         {"DELETE FROM siswa_ujians WHERE peserta_id IN " + mine, "DELETE FROM group_members WHERE student_id IN " + mine,
          "DELETE FROM jadwals_peserta WHERE peserta_id IN " + mine, "DELETE FROM sesi_schedules WHERE student_id IN " + mine,
          "DELETE FROM pesertas WHERE no_ujian LIKE " + like, "DELETE FROM devices WHERE device_id LIKE " + like,
          "DELETE FROM groups WHERE name LIKE " + like, "DELETE FROM jadwals WHERE alias LIKE " + like,
          "DELETE FROM banksoals WHERE kode_banksoal LIKE " + like, "DELETE FROM matpels WHERE kode_mapel LIKE " + like,
          "DELETE FROM competences WHERE code LIKE " + like})
      test::try_sql(q + ";");
  }

  // ---- records of this process (names carry the prefix) ----

  // An active participant with a password and no session.
  domain::Peserta peserta(const std::string& n, const std::string& password = "pw-rahasia") {
    domain::Peserta p;
    p.Id = util::NewUUID();
    p.NoUjian = prefix + "-" + n;
    p.Nama = "Siswa " + n;
    p.Password = password;
    p.Status = domain::kPesertaActive;
    p.Sesi = 1;
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.PesertaRepository->Save(Context::background(), p);
    return p;
  }
  // A registered device (verified at `verifiedUs` when given).
  domain::Device device(const std::string& n, std::optional<std::int64_t> verifiedUs = std::nullopt,
                        const std::string& name = "Lab PC") {
    // DeviceId carries the prefix and is what the cleanup matches; Id is a separate UUID. Without
    // verifiedUs the device keeps a null LastVerifiedAt.
    domain::Device d;
    d.Id = util::NewUUID();
    d.DeviceId = prefix + "-" + n;
    d.DeviceName = name;
    d.DeviceOs = "Linux";
    if (verifiedUs) d.LastVerifiedAt = NullTime(Time{*verifiedUs});
    d.CreatedAt = NullTime(Time{timeutil::now_us()});
    repo.DeviceRepository->Save(Context::background(), d);
    return d;
  }
  // A subject (religion and majors as stored) with one bank on it; answers the bank id.
  std::string bank(const std::string& n, const std::string& agama = "", const std::string& majors = "",
                   const std::string& competence = "") {
    // Subject and bank share the code prefix-n, and the subject is inserted first because the bank
    // refers to it. Empty arguments become SQL NULL, so this helper cannot store an empty text;
    // majors is passed as the JSON text of a list.
    const std::string m = util::NewUUID(), b = util::NewUUID();
    test::run_sql("INSERT INTO matpels (id, kode_mapel, agama_id, jurusan_id, nama) VALUES (" + sql_text(m) + ", " +
                  sql_text(prefix + "-" + n) + ", " + (agama.empty() ? "NULL" : sql_text(agama)) + ", " +
                  (majors.empty() ? "NULL" : sql_text(majors)) + ", 'Mapel');" +
                  "INSERT INTO banksoals (id, kode_banksoal, matpel_id, competence_id, created_at) VALUES (" +
                  sql_text(b) + ", " + sql_text(prefix + "-" + n) + ", " + sql_text(m) + ", " +
                  (competence.empty() ? "NULL" : sql_text(competence)) + ", now());");
    return b;
  }
  // A schedule dated today by default, active, starting an hour ago.
  domain::Jadwal jadwal(const std::string& n, const std::vector<std::string>& banks, bool token = false) {
    // Only builds the schedule. A test adjusts the fields it cares about and then calls save;
    // until then the server does not know it.
    domain::Jadwal j;
    j.Id = util::NewUUID();
    j.Alias = prefix + "-" + n;
    j.BanksoalId = json::to_json(banks);
    const std::int64_t now = timeutil::now_us();
    j.Tanggal = timeutil::local_date(now);
    // Cuts hour and minute out of the local date and time: "2026-03-02 10:00:00" gives "10:00".
    j.Mulai = timeutil::local_datetime(now - 3600LL * 1000000).substr(11, 5);
    // In the first hour after midnight, an hour ago is yesterday. At 00:30 the cut gives 23:30,
    // which with today's date would lie in the future, so the start is set to midnight instead.
    if (timeutil::local_date(now - 3600LL * 1000000) != j.Tanggal) j.Mulai = "00:00";
    j.Lama = 5400;
    j.MinTest = 0;
    j.StatusUjian = domain::kJadwalActive;
    j.Sesi = 1;
    j.Setting = std::string(R"({"acak_opsi":false,"acak_soal":false,"token":)") + (token ? "true" : "false") +
                R"(,"allow_void":false})";
    // This is the JSON text null, not an unset value.
    j.MulaiSesi = "null";
    j.Participant = domain::kParticipantGroups;
    j.CreatedBy = "admin-1";
    j.CreatedAt = NullTime(Time{now});
    return j;
  }
  void save(const domain::Jadwal& j) { repo.JadwalRepository->Save(Context::background(), j); }
  // The parent is given by the id that an earlier call returned, not by its name; an empty one
  // makes a root group.
  std::string group(const std::string& n, const std::string& parent = "") {
    const std::string id = util::NewUUID();
    test::run_sql("INSERT INTO groups (id, parent_id, name, created_at) VALUES (" + sql_text(id) + ", " +
                  (parent.empty() ? "NULL" : sql_text(parent)) + ", " + sql_text(prefix + "-" + n) + ", now());");
    return id;
  }
  void member(const std::string& groupId, const std::string& pesertaId) {
    test::run_sql("INSERT INTO group_members (id, group_id, student_id, created_at) VALUES (" +
                  sql_text(util::NewUUID()) + ", " + sql_text(groupId) + ", " + sql_text(pesertaId) + ", now());");
  }

  // ---- requests ----

  std::optional<HttpResponse> login(const std::string& noUjian, const std::string& password,
                                    const std::string& deviceId, const std::string& agent = "Mozilla/5.0 test") {
    return call("POST", "/api/v1/token-peserta/generate",
                {{"Content-Type", "application/json"}, {"User-Agent", agent}},
                json::to_json(dto::AuthPesertaReq{noUjian, password, deviceId, ""}));
  }
  // The token of a successful login ("" otherwise).
  std::string token(const domain::Peserta& p, const std::string& deviceId, const std::string& password = "pw-rahasia") {
    // A missing response and a refusal both end as "", so a test that needs the reason calls login
    // itself. The password is not taken from p: a participant created with another one needs it
    // passed here too.
    auto r = login(p.NoUjian, password, deviceId);
    if (!r || r->status != 200) return "";
    return field_text(data_of(*r), "token");
  }
  // As an administrator holding `codes`.
  std::optional<HttpResponse> admin(std::string_view method, std::string_view target, const std::string& codes,
                                    std::string_view body = {}) {
    // The caller is admin-1, the same id that jadwal puts in CreatedBy, so these requests come
    // from the creator of the schedules built here.
    cbt::testing::HeaderList h{{"X-Test-User", "admin-1"}, {"X-Test-Codes", codes}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    return call(method, target, h, body);
  }

  std::string prefix;
  std::shared_ptr<RecordingClose> closing;
  std::shared_ptr<FlakyCache> cache;

 private:
  // Null unless the lock was asked for. Members are destroyed after the destructor body, so the
  // lock is still held while the rows are deleted.
  std::unique_ptr<TokenTableLock> lock_;
};

}  // namespace cbt::entrytest
