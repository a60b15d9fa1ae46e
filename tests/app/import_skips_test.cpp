// The imports and adds by exam number answer the numbers they passed over; a room import moves a
// participant's seat in the event (and the exam card follows); a session workbook with empty
// rows after its data is read like the other workbooks; one session row per participant and
// schedule and one membership per participant and group are unique keys, also for two adds at
// once (which queue, whatever order their numbers come in, and a session add queues behind a copy
// of the default sessions) and for a database that held pairs before the keys (also while a server
// still writes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/jadwal_fixture.hpp"
#include "app/lock_holder.hpp"
#include "support/server_process.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using namespace cbt::jadwaltest;
namespace json = boost::json;
using Rows = std::vector<std::vector<std::string>>;

// A workbook whose "Sheet1" holds the rows, row 1 first ("" leaves a cell empty), followed by
// `formattedBlanks` rows that carry only a border.
std::string workbook(const Rows& rows, int formattedBlanks = 0) {
  util::xlsx::Writer w;
  auto& sh = w.sheet(0);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      if (!rows[r][c].empty()) sh.set_text(static_cast<int>(r), static_cast<int>(c), rows[r][c]);
  const auto bordered = w.add_style(util::xlsx::Style{.border = 1});
  for (int i = 0; i < formattedBlanks; ++i)
    for (int c = 0; c < 3; ++c) sh.set_blank(static_cast<int>(rows.size()) + i, c, bordered);
  const std::string path = std::filesystem::temp_directory_path() / (dbtest::uniq("skips") + ".xlsx");
  w.save(path);
  auto bytes = cbt::testing::read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

json::array skipped(const std::vector<std::pair<std::string, std::string>>& entries) {
  json::array out;
  for (const auto& [no, reason] : entries) out.push_back(json::object{{"no_ujian", no}, {"reason", reason}});
  return out;
}

class ImportSkips : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<JadwalServer>([](http::Router& r, JadwalServer& js) {
      const api::Validator v;
      api::NewRoom(r, js.svc, js.guards.AuthenticateUser, js.guards.AuthorizationCheck);
      api::NewGroupMember(r, js.svc, v, js.guards.AuthenticateUser, js.guards.AuthorizationCheck);
    });
    admin = s->admin(s->role({"0011A", "0021F", "0021G", "0021J", "0021L", "0022B", "0022D"}));
    rooms = dbtest::uniq("RM");
  }
  void TearDown() override {
    if (s) s->sql("DELETE FROM rooms WHERE code LIKE " + sql_text(rooms + "%"));
  }
  std::string room_of(const std::string& eventId, const std::string& pesertaId) {
    return s->sql("SELECT string_agg(r.code, ',') FROM room_members m JOIN rooms r ON r.id = m.room_id WHERE "
                  "m.event_id = " + sql_text(eventId) + " AND m.student_id = " + sql_text(pesertaId));
  }
  // The room text of the participant's card (the participant is a member of `groupId`).
  std::string card_room(const std::string& eventId, const std::string& groupId, const std::string& pesertaId) {
    auto r = s->as(admin, "GET", "/api/v1/events/" + eventId + "/student-cards?groupId=" + groupId);
    const auto page = data_of(*r);
    for (const auto& c : page.at("data").as_array())
      if (c.at("student").at("id") == json::value(pesertaId)) return std::string(c.at("student").at("ruang").as_string());
    return "no card";
  }
  std::unique_ptr<JadwalServer> s;
  JadwalServer::Admin admin;
  std::string rooms;  // prefix of this test's room codes
};

// Every route gets a fresh participant twice, an unknown number, and (where it passes over a
// participant who already holds the row rather than refusing the request) one who does.
TEST_F(ImportSkips, PassedOverNumbersAreListed) {
  const auto held = s->peserta(), fresh = s->peserta();
  const std::string b = fresh.NoUjian, a = held.NoUjian, x = dbtest::uniq("NONE");
  const auto addJ = s->jadwal(admin.id), bookJ = s->jadwal(admin.id), listJ = s->jadwal(admin.id);
  const auto top = s->group(), sub = s->group(top.Id), other = s->group();
  const auto ev = s->event();
  for (const auto& j : {addJ.Id, bookJ.Id})
    s->repo.SesiScheduleRepository->Save(Context::background(), {{util::NewUUID(), j, 3, held.Id, now_time(), {}}});
  s->member(top.Id, held.Id);
  s->member(sub.Id, held.Id);
  s->seat(ev.Id, s->room(rooms + "-old").Id, held.Id);

  struct Case {
    const char* name;
    std::string path;
    std::string body;  // a JSON body, else the upload of `book` with the form values
    std::string book;
    std::vector<std::pair<std::string, std::string>> form;
    json::array answer;
    std::string freshRows;  // counts the fresh participant's rows afterwards
  };
  const auto count = [&](const std::string& table, const std::string& column, const std::string& key,
                         const std::string& student = "student_id") {
    return "SELECT count(*) FROM " + table + " WHERE " + column + " = " + sql_text(key) + " AND " + student + " = " +
           sql_text(fresh.Id);
  };
  const std::vector<Case> cases = {
      {"session add", "/api/v1/sesi-schedules",
       R"({"sesi":1,"jadwal_id":")" + addJ.Id + R"(","no_ujian":[")" + b + R"(",")" + x + R"(",")" + b + R"(",")" + a +
           R"("]})",
       "", {}, skipped({{b, "repeated"}, {x, "not found"}, {a, "already assigned"}}),
       count("sesi_schedules", "jadwal_id", addJ.Id)},
      {"session workbook", "/api/v1/sesi-schedules/upload-master", "",
       workbook({{"sesi", "no"}, {"1", b}, {"1", x}, {"2", b}, {"1", a}, {"7", b}}), {{"id", bookJ.Id}},
       skipped({{b, "repeated"}, {b, "invalid session"}, {x, "not found"}, {a, "already assigned"}}),
       count("sesi_schedules", "jadwal_id", bookJ.Id)},
      {"room workbook (a seat held is moved, not passed over)", "/api/v1/rooms/upload-master", "",
       workbook({{"no", "ruang", "no"}, {"1", rooms + "-1:Satu", b}, {"2", rooms + "-1:Satu", x},
                 {"3", rooms + "-2:Dua", b}, {"4", rooms + "-1:Satu", a}}),
       {{"id", ev.Id}}, skipped({{b, "repeated"}, {x, "not found"}}), count("room_members", "event_id", ev.Id)},
      {"group workbook", "/api/v1/group-members/upload-master", "",
       workbook({{"no", "no"}, {"1", b}, {"2", x}, {"3", b}, {"4", a}}), {{"id", top.Id}},
       skipped({{b, "repeated"}, {x, "not found"}, {a, "already assigned"}}),
       count("group_members", "group_id", top.Id)},
      {"sub-group workbook", "/api/v1/group-members/upload-master", "",
       workbook({{"no", "no", "kelas"}, {"1", b, sub.Name}, {"2", x, sub.Name}, {"3", b, sub.Name}, {"4", a, sub.Name}}),
       {}, skipped({{b, "repeated"}, {x, "not found"}, {a, "already assigned"}}),
       count("group_members", "group_id", sub.Id)},
      {"group add", "/api/v1/group-members",
       R"({"group_id":")" + other.Id + R"(","no_ujian":[")" + b + R"(",")" + x + R"(",")" + b + R"("]})", "", {},
       skipped({{b, "repeated"}, {x, "not found"}}), count("group_members", "group_id", other.Id)},
      {"special list add", "/api/v1/jadwals-peserta",
       R"({"jadwal_id":")" + listJ.Id + R"(","no_ujian":[")" + b + R"(",")" + x + R"(",")" + b + R"("]})", "", {},
       skipped({{b, "repeated"}, {x, "not found"}}), count("jadwals_peserta", "jadwal_id", listJ.Id, "peserta_id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.body.empty() ? s->upload(admin, c.path, "master", c.book, c.form) : s->as(admin, "POST", c.path, c.body);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(code_of(*r), "00");
    EXPECT_EQ(data_of(*r), c.answer);
    EXPECT_EQ(s->sql(c.freshRows), "1");
  }
  EXPECT_EQ(room_of(ev.Id, held.Id), rooms + "-1");
  EXPECT_EQ(room_of(ev.Id, fresh.Id), rooms + "-2");  // the number's last row

  // Nothing passed over: an empty list.
  auto r = s->as(admin, "POST", "/api/v1/sesi-schedules",
                 R"({"sesi":1,"jadwal_id":")" + listJ.Id + R"(","no_ujian":[")" + b + R"("]})");
  EXPECT_EQ(data_of(*r), json::array());
}

// A second workbook for the event moves the participants it names and leaves the others seated;
// the card shows the new seat, also when older data still holds an earlier one beside it.
TEST_F(ImportSkips, ReimportMovesTheSeat) {
  const auto ev = s->event(), otherEv = s->event();
  const auto p = s->peserta(), q = s->peserta();
  const auto g = s->group();
  s->member(g.Id, p.Id);
  auto import = [&](const std::string& eventId, const Rows& rows) {
    auto r = s->upload(admin, "/api/v1/rooms/upload-master", "master", workbook(rows), {{"id", eventId}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(data_of(*r), json::array());
  };
  import(ev.Id, {{"no", "ruang", "no"}, {"1", rooms + "-A:Lab A", p.NoUjian}, {"2", rooms + "-A:Lab A", q.NoUjian}});
  import(otherEv.Id, {{"no", "ruang", "no"}, {"1", rooms + "-A:Lab A", p.NoUjian}});
  EXPECT_EQ(card_room(ev.Id, g.Id, p.Id), "(" + rooms + "-A)Lab A");

  import(ev.Id, {{"no", "ruang", "no"}, {"1", rooms + "-B:Lab B", p.NoUjian}});
  EXPECT_EQ(room_of(ev.Id, p.Id), rooms + "-B");
  EXPECT_EQ(room_of(ev.Id, q.Id), rooms + "-A");
  EXPECT_EQ(room_of(otherEv.Id, p.Id), rooms + "-A");  // another event's seat stays
  EXPECT_EQ(card_room(ev.Id, g.Id, p.Id), "(" + rooms + "-B)Lab B");

  // An older seat beside the current one (rows written before one seat per event was kept).
  const auto labA = s->sql("SELECT id FROM rooms WHERE code = " + sql_text(rooms + "-A"));
  s->repo.RoomMemberRepository->SaveAll(
      Context::background(), {{util::NewUUID(), ev.Id, labA, p.Id, at(timeutil::now_us() - 3600LL * 1000000)}});
  EXPECT_EQ(card_room(ev.Id, g.Id, p.Id), "(" + rooms + "-B)Lab B");
}

// Two adds of one number at once, both past their reads and waiting together at the insert (the
// table is held in SHARE mode, which lets reads through and stops writes): the unique key leaves
// one row; the other request names the number as already assigned, or, adding to a group by
// hand, refuses the request as a current member is refused.
TEST_F(ImportSkips, TwoAddsOfOneNumberAtOnceLeaveOneRow) {
  const auto p = s->peserta();
  const auto j = s->jadwal(admin.id);
  const auto byBook = s->group(), byHand = s->group();
  const std::string no = p.NoUjian;
  const std::string book = workbook({{"no", "no"}, {"1", no}});
  struct Case {
    const char* name;
    const char* table;
    std::function<std::optional<HttpResponse>()> add;
    std::string rows;     // counts the participant's rows afterwards
    std::string refusal;  // the loser's message when it refuses instead of listing the number
  };
  const std::vector<Case> cases = {
      {"session add", "sesi_schedules",
       [&] {
         return s->as(admin, "POST", "/api/v1/sesi-schedules",
                      R"({"sesi":2,"jadwal_id":")" + j.Id + R"(","no_ujian":[")" + no + R"("]})");
       },
       "SELECT count(*) FROM sesi_schedules WHERE jadwal_id = " + sql_text(j.Id), ""},
      {"group workbook", "group_members",
       [&] { return s->upload(admin, "/api/v1/group-members/upload-master", "master", book, {{"id", byBook.Id}}); },
       "SELECT count(*) FROM group_members WHERE group_id = " + sql_text(byBook.Id), ""},
      {"group add", "group_members",
       [&] {
         return s->as(admin, "POST", "/api/v1/group-members",
                      R"({"group_id":")" + byHand.Id + R"(","no_ujian":[")" + no + R"("]})");
       },
       "SELECT count(*) FROM group_members WHERE group_id = " + sql_text(byHand.Id),
       "Peserta [" + p.Nama + "] sudah masuk ke group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpResponse> r[2];
    {
      locktest::LockHolder hold(s->db);
      hold.run(std::string("LOCK TABLE ") + c.table + " IN SHARE MODE");
      ASSERT_TRUE(hold.release_once_waited({[&] { r[0] = c.add(); }, [&] { r[1] = c.add(); }}))
          << "the adds never met at the insert";
    }
    ASSERT_TRUE(r[0] && r[1]);
    EXPECT_EQ(s->sql(c.rows), "1");
    int took = 0;
    for (const auto& one : r) {
      if (one->status == 200 && data_of(*one) == json::array()) {
        ++took;
      } else if (c.refusal.empty()) {
        EXPECT_EQ(one->status, 200) << one->body;
        EXPECT_EQ(data_of(*one), skipped({{no, "already assigned"}}));
      } else {
        EXPECT_EQ(one->status, 500) << one->body;
        EXPECT_EQ(message_of(*one), c.refusal);
      }
    }
    EXPECT_EQ(took, 1);
  }
}

// Two adds of the same participants in opposite orders ([x, w, y] and [y, v, x]), each stopped at
// a row (w, v) that another transaction holds uncommitted, after it took its first participant.
// In the request's order each would next wait for the row the other took first, a deadlock that
// PostgreSQL ends by failing one of them; in the key's order they queue. Both answer, every
// participant holds one row, and each of x and y is stored by one add and named as already
// assigned by the other.
TEST_F(ImportSkips, AddsInOppositeOrdersQueue) {
  const auto x = s->peserta(), y = s->peserta(), w = s->peserta(), v = s->peserta();
  const auto j = s->jadwal(admin.id);
  const auto g = s->group();
  const std::vector<std::string> first = {x.NoUjian, w.NoUjian, y.NoUjian}, second = {y.NoUjian, v.NoUjian, x.NoUjian};
  auto numbers = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& n : list) out += (out.empty() ? "\"" : ",\"") + n + "\"";
    return out;
  };
  auto book = [](const std::vector<std::string>& list) {
    Rows rows = {{"no", "no"}};
    for (const auto& n : list) rows.push_back({std::to_string(rows.size()), n});
    return workbook(rows);
  };
  struct Case {
    const char* name;
    std::string held;  // the held rows of w and v
    std::function<std::optional<HttpResponse>(const std::vector<std::string>&)> add;
    std::string rows;  // the rows afterwards, one participant each
  };
  const auto pair = [&](const std::string& table, const std::string& cols, const std::string& key,
                        const std::string& more) {
    std::string values;
    for (const auto* p : {&w, &v})
      values += std::string(values.empty() ? "" : ", ") + "(" + sql_text(util::NewUUID()) + ", " + sql_text(key) +
                ", " + sql_text(p->Id) + more + ")";
    return "INSERT INTO " + table + " (" + cols + ") VALUES " + values;
  };
  const std::vector<Case> cases = {
      {"session add", pair("sesi_schedules", "id, jadwal_id, student_id, sesi, created_at", j.Id, ", 1, now()"),
       [&](const std::vector<std::string>& list) {
         return s->as(admin, "POST", "/api/v1/sesi-schedules",
                      R"({"sesi":2,"jadwal_id":")" + j.Id + R"(","no_ujian":[)" + numbers(list) + "]}");
       },
       "SELECT string_agg(student_id, ',' ORDER BY student_id) FROM sesi_schedules WHERE jadwal_id = " + sql_text(j.Id)},
      {"group workbook", pair("group_members", "id, group_id, student_id, created_at", g.Id, ", now()"),
       [&](const std::vector<std::string>& list) {
         return s->upload(admin, "/api/v1/group-members/upload-master", "master", book(list), {{"id", g.Id}});
       },
       "SELECT string_agg(student_id, ',' ORDER BY student_id) FROM group_members WHERE group_id = " + sql_text(g.Id)},
  };
  std::vector<std::string> all = {x.Id, y.Id, w.Id, v.Id};
  std::sort(all.begin(), all.end());
  std::vector<std::string> named = {x.NoUjian, y.NoUjian, w.NoUjian, v.NoUjian};
  std::sort(named.begin(), named.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpResponse> r[2];
    {
      locktest::LockHolder hold(s->db);
      hold.run(c.held);
      ASSERT_TRUE(hold.release_once_waited({[&] { r[0] = c.add(first); }, [&] { r[1] = c.add(second); }}))
          << "the adds never both waited on the held rows";
    }
    ASSERT_TRUE(r[0] && r[1]);
    std::vector<std::string> assigned;
    for (const auto& one : r) {
      ASSERT_EQ(one->status, 200) << one->body;
      EXPECT_EQ(one->body.find("deadlock"), std::string::npos) << one->body;
      const auto data = data_of(*one);
      for (const auto& e : data.as_array()) {
        EXPECT_EQ(e.at("reason"), json::value("already assigned"));
        assigned.emplace_back(e.at("no_ujian").as_string());
      }
    }
    std::sort(assigned.begin(), assigned.end());
    EXPECT_EQ(assigned, named);
    EXPECT_EQ(s->sql(c.rows), all[0] + "," + all[1] + "," + all[2] + "," + all[3]);
  }
}

// A session add whose first statement waits most of the route's 10 s at the schedule's lock (a
// replacement of the schedule's rows holds it) and whose insert then waits at a row another
// transaction holds: the insert gets only the time left, and the request ends at its deadline
// instead of a whole budget after the first wait.
TEST_F(ImportSkips, AnAddThatWaitedTwiceEndsByItsDeadline) {
  const auto x = s->peserta();
  const auto j = s->jadwal(admin.id);
  locktest::LockHolder row(s->db);
  row.run("INSERT INTO sesi_schedules (id, jadwal_id, student_id, sesi, created_at) VALUES (" +
          sql_text(util::NewUUID()) + ", " + sql_text(j.Id) + ", " + sql_text(x.Id) + ", 1, now())");
  std::optional<HttpResponse> r;
  std::chrono::steady_clock::duration took{};
  {
    locktest::LockHolder schedule(s->db);
    schedule.run("SELECT pg_advisory_xact_lock(60103, hashtext(" + sql_text(j.Id) + "))");
    std::thread add([&] {
      const auto start = std::chrono::steady_clock::now();
      r = s->as(admin, "POST", "/api/v1/sesi-schedules",
                R"({"sesi":2,"jadwal_id":")" + j.Id + R"(","no_ujian":[")" + x.NoUjian + R"("]})");
      took = std::chrono::steady_clock::now() - start;
    });
    const bool waited = schedule.await_wait_of(std::chrono::milliseconds(6000));
    schedule.commit();
    const bool waitedAgain = waited && row.await_waiters(1);
    add.join();
    row.rollback();
    ASSERT_TRUE(waitedAgain) << "the add never waited at both locks";
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(message_of(*r), "context deadline exceeded");
  // At the route's 10 s; a whole budget after the first wait would end it at 16 s or later: the
  // bound lies halfway, the room a busy machine may take.
  EXPECT_LT(took, std::chrono::seconds(13));
}

// A session add that comes while the schedule's sessions are being replaced by the default ones
// waits for the replacement and then finds its participant assigned; else it would land in the
// middle, after the old rows were read for deletion, and outlive the replacement with its own
// session. The replacement is stopped at its delete by a lock on the schedule's old row.
TEST_F(ImportSkips, SessionAddWaitsForTheDefaultCopy) {
  const auto copier = s->admin(s->role({"0021G", "0021I"}));
  const auto top = s->group(), sub = s->group(top.Id);
  const auto old = s->peserta("", 2), added = s->peserta("", 2);
  s->member(sub.Id, old.Id);
  s->member(sub.Id, added.Id);
  auto j = s->jadwal(copier.id);
  j.GroupIds = NullString(cbt::json::to_json(std::vector<std::string>{sub.Id}));
  s->rewrite(j);
  s->repo.SesiScheduleRepository->Save(Context::background(), {{util::NewUUID(), j.Id, 3, old.Id, now_time(), {}}});

  std::optional<HttpResponse> copy, add;
  bool waited = false;
  {
    locktest::LockHolder hold(s->db);
    hold.run("SELECT id FROM sesi_schedules WHERE jadwal_id = " + sql_text(j.Id) + " FOR UPDATE");
    std::thread copying([&] { copy = s->as(copier, "POST", "/api/v1/sesi-schedules/copy-default?jadwal_id=" + j.Id); });
    EXPECT_TRUE(hold.await_waiters(1)) << "the copy never reached its delete";
    std::thread adding([&] {
      add = s->as(copier, "POST", "/api/v1/sesi-schedules",
                  R"({"sesi":4,"jadwal_id":")" + j.Id + R"(","no_ujian":[")" + added.NoUjian + R"("]})");
    });
    waited = hold.await_waiters(2);
    hold.commit();
    copying.join();
    adding.join();
  }
  EXPECT_TRUE(waited) << "the add did not wait for the copy";
  ASSERT_TRUE(copy && add);
  ASSERT_EQ(copy->status, 200) << copy->body;
  ASSERT_EQ(add->status, 200) << add->body;
  EXPECT_EQ(data_of(*add), skipped({{added.NoUjian, "already assigned"}}));
  EXPECT_EQ(s->sql("SELECT string_agg(sesi::text, ',') FROM sesi_schedules WHERE jadwal_id = " + sql_text(j.Id)), "2,2");
}

// A database from before the keys, holding pairs: the schema run keeps the newest row of each
// pair (the session given last; the id decides between equal times), makes the keys, and a second
// run changes nothing.
TEST(SessionAndMemberKeys, SchemaRunMergesOlderPairsNewestWins) {
  CBT_REQUIRE_DB();
  const dbtest::ScratchDatabase db("cbt_keys");
  const std::string schema = dbtest::ScratchDatabase::schema();
  auto sql = [&](const std::string& text) { return db.sql(text); };
  auto index = [&](const char* n) { return db.has(n); };
  sql("DROP INDEX sesi_schedules_jadwal_student_key; DROP INDEX group_members_student_group_key;"
      "CREATE INDEX sesi_schedules_jadwal_student_idx ON sesi_schedules (jadwal_id, student_id);"
      "CREATE INDEX group_members_student_group_idx ON group_members (student_id, group_id);"
      "INSERT INTO sesi_schedules (id, jadwal_id, sesi, student_id, created_at) VALUES "
      "('a1', 'j', 1, 'pa', now() - interval '1 hour'), ('a2', 'j', 3, 'pa', now()), ('a3', 'j', 2, 'pa', NULL),"
      "('b1', 'j', 1, 'pb', '2024-01-01 07:00+07'), ('b2', 'j', 4, 'pb', '2024-01-01 07:00+07'),"
      "('c1', 'k', 2, 'pa', now() - interval '2 hours'), ('d1', 'j', 1, 'pd', NULL);"
      "INSERT INTO group_members (id, group_id, student_id, created_at) VALUES "
      "('m1', 'g', 'pa', now() - interval '1 hour'), ('m2', 'g', 'pa', now()), ('m3', 'h', 'pa', NULL),"
      "('m4', 'g', 'pb', NULL), ('m5', 'g', 'pb', NULL);");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto out = db.try_sql(schema);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(sql("SELECT string_agg(id || ':' || sesi, ',' ORDER BY id) FROM sesi_schedules"), "a2:3,b2:4,c1:2,d1:1");
    EXPECT_EQ(sql("SELECT string_agg(id, ',' ORDER BY id) FROM group_members"), "m2,m3,m5");
    EXPECT_EQ(index("sesi_schedules_jadwal_student_key") + index("group_members_student_group_key"), "tt");
    EXPECT_EQ(index("sesi_schedules_jadwal_student_idx") + index("group_members_student_group_idx"), "ff");
  }
  for (const auto& [insert, key] : std::vector<std::pair<std::string, std::string>>{
           {"INSERT INTO sesi_schedules (id, jadwal_id, sesi, student_id) VALUES ('d2', 'j', 2, 'pd')",
            "sesi_schedules_jadwal_student_key"},
           {"INSERT INTO group_members (id, group_id, student_id) VALUES ('m6', 'h', 'pa')",
            "group_members_student_group_key"}}) {
    const auto second = db.try_sql(insert);
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find(key), std::string::npos) << second.err;
  }
}

// The block of a schema file that makes the key: from its "DO $$" to the "$$;" that ends it.
std::string key_block(const std::string& file, const std::string& key) {
  const auto text = cbt::testing::read_file(std::string(CBT_SOURCE_DIR) + "/db/schema/" + file);
  const auto at = text.find("CREATE UNIQUE INDEX " + key);
  const auto from = text.rfind("DO $$", at), to = text.find("$$;", at);
  if (at == std::string::npos || from == std::string::npos || to == std::string::npos) return "";
  return text.substr(from, to + 3 - from);
}

// The upgrade run beside a server that still writes: a second row for a pair is being added,
// uncommitted, when the block that makes the key begins. The block waits for it, merges it with
// the older row and makes the key; had it merged at once it would miss the row, and the index
// would fail on the pair once the add commits. Once the key exists the block takes no lock: it
// runs through beside an add in flight.
TEST(SessionAndMemberKeys, KeyBlockWaitsForAnAddInFlight) {
  CBT_REQUIRE_DB();
  const dbtest::ScratchDatabase db("cbt_keylock");
  auto conf = dbtest::db_conf();
  conf.Name = db.name();
  const component::Db pool(component::Pool::open(dbtest::pool_opts(1, 3, conf)));
  struct Case {
    const char* file;
    const char* key;
    std::string older, newer, later;  // the rows: before the run, in flight as it starts, after the key
    std::string rows;                 // lists the rows afterwards
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"70_scheduling.sql", "sesi_schedules_jadwal_student_key",
       "INSERT INTO sesi_schedules (id, jadwal_id, sesi, student_id, created_at) VALUES ('a1', 'j', 1, 'pa', "
       "now() - interval '1 hour')",
       "INSERT INTO sesi_schedules (id, jadwal_id, sesi, student_id, created_at) VALUES ('a2', 'j', 3, 'pa', now())",
       "INSERT INTO sesi_schedules (id, jadwal_id, sesi, student_id, created_at) VALUES ('a3', 'j', 2, 'pb', now())",
       "SELECT string_agg(id || ':' || sesi, ',' ORDER BY id) FROM sesi_schedules", "a2:3"},
      {"60_participants.sql", "group_members_student_group_key",
       "INSERT INTO group_members (id, group_id, student_id, created_at) VALUES ('m1', 'g', 'pa', "
       "now() - interval '1 hour')",
       "INSERT INTO group_members (id, group_id, student_id, created_at) VALUES ('m2', 'g', 'pa', now())",
       "INSERT INTO group_members (id, group_id, student_id, created_at) VALUES ('m3', 'g', 'pb', now())",
       "SELECT string_agg(id, ',' ORDER BY id) FROM group_members", "m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto block = key_block(c.file, c.key);
    ASSERT_FALSE(block.empty());
    db.sql(std::string("DROP INDEX ") + c.key + "; " + c.older);
    test::SqlResult out;
    {
      locktest::LockHolder hold(pool);
      hold.run(c.newer);
      EXPECT_TRUE(hold.release_once_waited({[&] { out = db.try_sql(block); }})) << "the block did not wait";
    }
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(db.sql(c.rows), c.kept);
    EXPECT_EQ(db.has(c.key), "t");

    locktest::LockHolder hold(pool);
    hold.run(c.later);
    const auto again = db.try_sql("SET lock_timeout = '1s';\n" + block);
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

TEST_F(ImportSkips, SessionWorkbookWithEmptyRowsAfterTheData) {
  const auto p = s->peserta();
  const auto j = s->jadwal(admin.id);
  auto r = s->upload(admin, "/api/v1/sesi-schedules/upload-master", "master",
                     workbook({{"sesi", "no"}, {"2", p.NoUjian}}, 3), {{"id", j.Id}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->sql("SELECT sesi FROM sesi_schedules WHERE jadwal_id = " + sql_text(j.Id)), "2");
}

}  // namespace
