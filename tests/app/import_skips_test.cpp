// The imports and adds by exam number answer the numbers they passed over; a room import moves a
// participant's seat in the event (and the exam card follows); a session workbook with empty
// rows after its data is read like the other workbooks.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/jadwal_fixture.hpp"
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

TEST_F(ImportSkips, SessionWorkbookWithEmptyRowsAfterTheData) {
  const auto p = s->peserta();
  const auto j = s->jadwal(admin.id);
  auto r = s->upload(admin, "/api/v1/sesi-schedules/upload-master", "master",
                     workbook({{"sesi", "no"}, {"2", p.NoUjian}}, 3), {{"id", j.Id}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->sql("SELECT sesi FROM sesi_schedules WHERE jadwal_id = " + sql_text(j.Id)), "2");
}

}  // namespace
