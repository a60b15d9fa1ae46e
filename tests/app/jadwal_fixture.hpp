/*
 * Gives schedule route tests a running server and ready-made rows. The constructor wires the
 * services, registers the routes and starts the server. The builders then write rows straight to
 * the database, past the guards, and hand back the object or id a test needs for its requests.
 * Builders of parent rows note the new id in a list, while dependent rows such as memberships,
 * questions and attempts are found again through their parent. The destructor stops the server
 * first and then deletes by those lists, children before the rows they are looked up by.
 */
#pragma once
// An in-process server with the sign-in, schedule, special-list, session and event routes over
// the real wiring, the real guards, the test database and a storage folder of its own. Every row
// a test makes (administrators, roles, participants, groups, events, rooms, banks, schedules and
// the rows hanging on them) is removed at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/route_fixture.hpp"
#include "domain/banksoal.hpp"
#include "domain/event.hpp"
#include "domain/group.hpp"
#include "domain/jadwal.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/peserta.hpp"
#include "domain/room.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/sesi_schedule.hpp"
#include "domain/soal.hpp"
#include "domain/soal_repository.hpp"
#include "domain/user.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::jadwaltest {

using namespace routetest::names;

// Takes microseconds, so ten minutes ago is now_us() - 600 * 1000000.
inline NullTime at(std::int64_t us) { return NullTime(Time{us}); }
inline NullTime now_time() { return at(timeutil::now_us()); }

// The base class holds the server, the services, the repositories and the list of authors
// (users_); this class adds the schedule routes, the builders and the cleanup.
class JadwalServer : public routetest::RouteServer {
 public:
  // `more` registers further routes on the same wiring before the server starts.
  explicit JadwalServer(std::function<void(http::Router&, JadwalServer&)> more = nullptr) {
    // Must come before start(), because registering the routes reads svc and guards.
    wire();
    start([&](http::Router& r) {
      const api::Validator v;
      api::NewJadwal(r, svc, v, guards.AuthenticateUser, guards.AuthorizationCheck);
      api::NewJadwalPeserta(r, svc, guards.AuthorizationCheck, guards.AuthenticateUser);
      api::NewEventUjian(r, svc, v, guards.AuthenticateUser, guards.AuthorizationCheck);
      api::NewSesiSchedule(r, svc, v, guards.AuthenticateUser, guards.AuthorizationCheck);
      // An empty std::function throws when called, hence the test. The members of this class are
      // already built here, so the callback may use the builders.
      if (more) more(r, *this);
    });
  }

  ~JadwalServer() {
    // Stopped before the first delete, so that no request adds rows behind the cleanup.
    server.stop();
    // Schedules made through the routes are not in jadwals_, so they are found by their author.
    // The subquery reads jadwals, so the three dependent tables have to be emptied before the
    // schedules themselves go.
    std::string authors = "(SELECT id FROM jadwals WHERE created_by = ANY(" + sql_text_array(users_) + "))";
    for (const char* t : {"siswa_ujians", "sesi_schedules", "jadwals_peserta"})
      quiet(std::string("DELETE FROM ") + t + " WHERE jadwal_id IN " + authors + " OR jadwal_id = ANY(" +
            sql_text_array(jadwals_) + ")");
    // The id list catches schedules whose author is not in users_, such as one given an arbitrary
    // author by jadwal().
    quiet("DELETE FROM jadwals WHERE created_by = ANY(" + sql_text_array(users_) + ") OR id = ANY(" + sql_text_array(jadwals_) + ")");
    // Deleting a schedule through its route leaves its attempts behind. Their jadwal_id then
    // matches no schedule of an author, so they are picked up by participant here.
    quiet("DELETE FROM siswa_ujians WHERE peserta_id = ANY(" + sql_text_array(pesertas_) + ")");
    quiet("DELETE FROM group_members WHERE student_id = ANY(" + sql_text_array(pesertas_) + ")");
    quiet("DELETE FROM room_members WHERE student_id = ANY(" + sql_text_array(pesertas_) + ")");
    quiet("DELETE FROM pesertas WHERE id = ANY(" + sql_text_array(pesertas_) + ")");
    quiet("DELETE FROM groups WHERE id = ANY(" + sql_text_array(groups_) + ")");
    quiet("DELETE FROM events WHERE id = ANY(" + sql_text_array(events_) + ")");
    quiet("DELETE FROM rooms WHERE id = ANY(" + sql_text_array(rooms_) + ")");
    quiet("DELETE FROM soals WHERE banksoal_id = ANY(" + sql_text_array(banks_) + ")");
    // Item ids are not noted anywhere; the competence is the only way to reach them.
    quiet("DELETE FROM competence_items WHERE competence_id = ANY(" + sql_text_array(competences_) + ")");
    quiet("DELETE FROM competences WHERE id = ANY(" + sql_text_array(competences_) + ")");
    quiet("DELETE FROM matpels WHERE id = ANY(" + sql_text_array(matpels_) + ")");
    quiet("DELETE FROM banksoals WHERE id = ANY(" + sql_text_array(banks_) + ")");
  }

  Admin admin(const std::string& role) { return sign_in_admin(role, "Admin " + role, "jadwal"); }
  // An id that the cleanup also treats as an author (a transfer target).
  std::string author_id() {
    // Only an id: no row is written to users. A schedule transferred to it is still removed, since
    // the cleanup looks for created_by in this list.
    users_.push_back(util::NewUUID());
    return users_.back();
  }

  domain::Peserta peserta(const std::string& noUjian = "", std::int64_t sesi = 1, const std::string& agama = "",
                          const std::string& jurusan = "") {
    domain::Peserta p;
    p.Id = util::NewUUID();
    // Name and password follow from the number, so a test can work them out: "A1" gives "Siswa A1"
    // and "pw-A1".
    p.NoUjian = noUjian.empty() ? dbtest::uniq("NU") : noUjian;
    p.Nama = "Siswa " + p.NoUjian;
    p.Password = "pw-" + p.NoUjian;
    p.Sesi = sesi;
    p.AgamaId = agama;
    p.JurusanId = jurusan;
    p.Status = 1;
    p.CreatedAt = now_time();
    repo.PesertaRepository->Save(Context::background(), p);
    pesertas_.push_back(p.Id);
    return p;
  }
  domain::Group group(const std::string& parent = "") {
    domain::Group g;
    g.Id = util::NewUUID();
    if (!parent.empty()) g.ParentId = NullString(parent);
    g.Name = dbtest::uniq("Kelas");
    g.CreatedAt = now_time();
    repo.GroupRepository->SaveAll(Context::background(), {g});
    groups_.push_back(g.Id);
    return g;
  }
  void member(const std::string& groupId, const std::string& pesertaId) {
    // Filled by position: group and participant are both strings, so swapping them would still
    // compile. The row is removed by participant, so pesertaId should come from peserta().
    domain::GroupMember m{util::NewUUID(), groupId, pesertaId, now_time(), {}};
    repo.GroupMemberRepository->SaveAll(Context::background(), {m});
  }
  domain::Event event(const std::string& name = "") {
    domain::Event e{util::NewUUID(), name.empty() ? dbtest::uniq("Ujian") : name, now_time(), now_time()};
    repo.EventRepository->Save(Context::background(), e);
    events_.push_back(e.Id);
    return e;
  }
  domain::Room room(const std::string& code) {
    // The code is stored as given, not made unique as the names of groups and events are.
    domain::Room r{util::NewUUID(), code, "Ruang " + code};
    repo.RoomRepository->Save(Context::background(), r);
    rooms_.push_back(r.Id);
    return r;
  }
  void seat(const std::string& eventId, const std::string& roomId, const std::string& pesertaId) {
    domain::RoomMember m{util::NewUUID(), eventId, roomId, pesertaId, now_time()};
    repo.RoomMemberRepository->SaveAll(Context::background(), {m});
  }
  std::string matpel(const std::string& agama, const std::string& jurusanJson) {
    const std::string id = util::NewUUID();
    // Empty arguments become SQL NULL rather than empty text; jurusanJson is stored as the JSON
    // text it is given.
    sql("INSERT INTO matpels (id, kode_mapel, nama, agama_id, jurusan_id, created_at) VALUES (" + sql_text(id) + ", " +
        sql_text(dbtest::uniq("MP")) + ", 'Mapel', " + (agama.empty() ? "NULL" : sql_text(agama)) + ", " +
        (jurusanJson.empty() ? "NULL" : sql_text(jurusanJson)) + ", now())");
    matpels_.push_back(id);
    return id;
  }
  domain::Banksoal bank(const std::string& matpelId = "", const std::string& competenceId = "") {
    domain::Banksoal b;
    b.Id = util::NewUUID();
    b.KodeBanksoal = dbtest::uniq("BANK");
    if (!matpelId.empty()) b.MatpelId = NullString(matpelId);
    if (!competenceId.empty()) b.CompetenceId = NullString(competenceId);
    b.CreatedAt = now_time();
    db.on(Context::background()).exec(component::Insert("banksoals").record(b));
    banks_.push_back(b.Id);
    return b;
  }
  // The id is not returned or noted; the question is removed with its bank, so bankId should come
  // from bank().
  void soal(const std::string& bankId, int tipe, const std::string& html = "<p>soal</p>",
            const std::string& itemId = "") {
    domain::Soal s;
    s.Id = util::NewUUID();
    s.BanksoalId = bankId;
    s.TipeSoal = tipe;
    s.Pertanyaan = html;
    if (!itemId.empty()) s.CompetenceItemId = NullString(itemId);
    s.CreatedAt = now_time();
    repo.SoalRepository->Save(Context::background(), s);
  }
  std::string competence() {
    const std::string id = util::NewUUID();
    sql("INSERT INTO competences (id, code, name, total_part, created_by, created_at) VALUES (" + sql_text(id) +
        ", 'K', 'Kompetensi', 1, '', now())");
    competences_.push_back(id);
    return id;
  }
  std::string competence_item(const std::string& competenceId, const std::string& code, std::int64_t total) {
    const std::string id = util::NewUUID();
    // Part and index are 1 for every item, so only created_at tells their order. clock_timestamp()
    // moves on even within one transaction, where now() would stay at its start.
    sql("INSERT INTO competence_items (id, competence_id, tipe_soal, total_soal, code, point, wrong_point, name, part, "
        "\"index\", created_at) VALUES (" + sql_text(id) + ", " + sql_text(competenceId) + ", 1, " + std::to_string(total) +
        ", " + sql_text(code) + ", 1, 0, 'Butir', 1, 1, clock_timestamp())");
    return id;
  }
  // A schedule written straight into the table (tests that need a state or author of their own).
  domain::Jadwal jadwal(const std::string& author, const std::vector<std::string>& banks = {},
                        std::int64_t status = 0) {
    domain::Jadwal j;
    j.Id = util::NewUUID();
    // The column holds a JSON array in text form, so the banks a and b are stored as ["a","b"].
    j.BanksoalId = json::to_json(banks);
    j.Alias = dbtest::uniq("Jadwal");
    j.Tanggal = timeutil::local_date(timeutil::now_us());
    j.Mulai = "07:30";
    // Seconds: 90 minutes, the same value the create route stores for "lama":90.
    j.Lama = 5400;
    j.StatusUjian = status;
    j.Sesi = 1;
    j.Setting = "{}";
    // The JSON word null as text, not an SQL NULL, as the create route stores it when no session
    // times are sent.
    j.MulaiSesi = "null";
    j.Participant = "CP";
    j.CreatedBy = author;
    j.CreatedAt = now_time();
    // Copied instead of reading the clock again, so both times are equal until something changes
    // the schedule.
    j.UpdatedAt = j.CreatedAt;
    repo.JadwalRepository->Save(Context::background(), j);
    jadwals_.push_back(j.Id);
    return j;
  }
  // A fixture schedule's changed fields written back whole (the server itself has no such write).
  void rewrite(const domain::Jadwal& j) {
    // All the values come from j, so a copy taken before a request would put back what that
    // request changed. Read the row again first if the server has touched it.
    db.on(Context::background()).exec(component::Update("jadwals").set_record(j, {"id"}).where("id = ?", j.Id));
  }
  domain::SiswaUjian attempt(const std::string& jadwalId, const std::string& pesertaId, std::int64_t status,
                             std::int64_t createdUs, const std::string& shadow = "") {
    domain::SiswaUjian a;
    a.Id = util::NewUUID();
    a.PesertaId = pesertaId;
    a.JadwalId = jadwalId;
    // A fresh id that matches no row from bank(); the attempt does not point at a real bank.
    a.BanksoalId = util::NewUUID();
    // Both starts get the same text, so a test can see a resume move the shadow and leave the real
    // start alone. Without a shadow both stay null, as for an attempt that is enrolled but not
    // started.
    if (!shadow.empty()) {
      a.MulaiUjian = NullString(shadow);
      a.MulaiUjianShadow = NullString(shadow);
    }
    a.StatusUjian = status;
    a.LastPart = 1;
    // Set by the caller so that an attempt can be dated back, for example to an hour before a
    // pause.
    a.CreatedAt = at(createdUs);
    a.UpdatedAt = at(createdUs);
    repo.SiswaUjianRepository->Save(Context::background(), a);
    return a;
  }

  // The schedule ids of an author, newest first.
  std::string latest_of(const Admin& who) {
    // Answers one id, the newest, or an empty string when the author has none. Tests call it right
    // after a create or duplicate to learn the new id. It goes by the present created_by, so a
    // transferred schedule no longer counts for its former author.
    return sql("SELECT id FROM jadwals WHERE created_by = " + sql_text(who.id) + " ORDER BY created_at DESC LIMIT 1");
  }
  // For a schedule made through a route that the author lookup would miss at cleanup, for example
  // after a transfer to an id outside users_.
  void own(const std::string& jadwalId) { jadwals_.push_back(jadwalId); }

 private:
  // Read only by the destructor. A new builder needs its own list and delete there, unless its
  // rows can be reached through one of these.
  std::vector<std::string> pesertas_, groups_, events_, rooms_, banks_, matpels_, competences_, jadwals_;
};

}  // namespace cbt::jadwaltest
