// Groups and memberships (by exam number and from both workbook layouts), rooms and seats (the
// workbook of one event, the list, the correction and removal).
#include <gtest/gtest.h>

#include "app/peserta_fixture.hpp"

namespace {

using namespace cbt;
using namespace cbt::pesertatest;

// Each test drives its own server through the HTTP API as admin and then reads the tables with
// SQL, so an answer and the rows it left behind are checked apart. Names and codes made here carry
// s->prefix, which lets the queries pick out this test's rows in a database that may hold others.
// Within a test the steps build on each other: later checks count on the members, rooms and seats
// that earlier requests left.
class GroupsAndRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<PesertaServer>();
  }
  // Names come back sorted and joined by commas, so the order in which memberships were written
  // doesn't matter. The join drops a membership whose participant row is gone, and a group with no
  // members reads as an empty string.
  std::string members(const std::string& group) {
    return s->sql("SELECT string_agg(p.nama, ',' ORDER BY p.nama) FROM group_members m JOIN pesertas p ON p.id = "
                  "m.student_id WHERE m.group_id = " + sql_text(group));
  }
  std::unique_ptr<PesertaServer> s;
};

TEST_F(GroupsAndRooms, GroupTreeAndDeletion) {
  // The same child name is sent twice on purpose: names are not merged, so the tree must show two
  // children.
  auto r = s->as_admin("POST", "/api/v1/groups",
                       R"({"name":")" + s->prefix + R"(-X","children":[")" + s->prefix + R"(-X1",")" + s->prefix + R"(-X1"]})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->as_admin("POST", "/api/v1/groups", R"({"children":[]})")->status, 412);
  const std::string top = s->sql("SELECT id FROM groups WHERE name = " + sql_text(s->prefix + "-X"));
  auto tree = data_of(*s->as_admin("GET", "/api/v1/groups"));
  bool found = false;
  // The answer lists top-level groups of the whole database, so the new one is looked up by id.
  // Without the found flag the loop would pass even if the group were missing.
  for (const auto& g : tree.as_array())
    if (g.at("id") == boost::json::value(top)) {
      found = true;
      EXPECT_EQ(g.at("child").as_array().size(), 2u);
    }
  EXPECT_TRUE(found);

  // The rename also sends a parent_id, which must have no effect: the group stays at the top
  // level. The query below writes NULL out as the word null, so that it can be told from an empty
  // string.
  ASSERT_EQ(s->as_admin("PUT", "/api/v1/groups/" + top, R"({"name":")" + s->prefix + R"(-Y","parent_id":"x"})")->status,
            200);
  EXPECT_EQ(s->sql("SELECT name || '|' || coalesce(parent_id, 'null') FROM groups WHERE id = " + sql_text(top)),
            s->prefix + "-Y|null");
  auto p = s->peserta("gm");
  // Both children have the same name and either will do.
  const std::string sub = s->sql("SELECT id FROM groups WHERE parent_id = " + sql_text(top) + " LIMIT 1");
  // The membership hangs on the child and not on the group being deleted, so the checks after the
  // deletion show that it reaches two levels down: the children and their memberships.
  s->repo.GroupMemberRepository->SaveAll(Context::background(), {{util::NewUUID(), sub, p.Id, {}, {}}});
  ASSERT_EQ(s->as_admin("DELETE", "/api/v1/groups/" + top)->status, 200);
  EXPECT_EQ(s->sql("SELECT count(*) FROM groups WHERE id = " + sql_text(top) + " OR parent_id = " + sql_text(top)), "0");
  EXPECT_EQ(s->sql("SELECT count(*) FROM group_members WHERE group_id = " + sql_text(sub)), "0");
  // Deleting or renaming a group that is already gone must be reported as not found, not pass as a
  // change of zero rows.
  auto gone = s->as_admin("DELETE", "/api/v1/groups/" + top);
  EXPECT_EQ(message_of(*gone), "Data yang diminta tidak ditemukan");
  EXPECT_EQ(message_of(*s->as_admin("PUT", "/api/v1/groups/" + top, R"({"name":"x"})")),
            "Data yang diminta tidak ditemukan");
}

TEST_F(GroupsAndRooms, MembershipsByNumberAndWorkbooks) {
  const std::string g = s->group("kelas"), sub = s->group("kelas-1", g);
  auto a = s->peserta("m1"), b = s->peserta("m2"), c = s->peserta("m3");
  // Takes the numbers as ready JSON text, already quoted and separated by commas, because it is
  // pasted between the brackets as it stands.
  auto add = [&](const std::string& nos) {
    return s->as_admin("POST", "/api/v1/group-members", R"({"group_id":")" + g + R"(","no_ujian":[)" + nos + "]}");
  };
  // Two real numbers and one that belongs to no participant. The unknown one is passed over and
  // the request still succeeds.
  const std::string both = "\"" + s->no("m1") + "\",\"" + s->no("m2") + "\",\"" + s->no("none") + "\"";
  ASSERT_EQ(add(both)->status, 200);
  EXPECT_EQ(members(g), "Siswa m1,Siswa m2");
  // m3 is new and stands first, ahead of the two who are already members. A server that wrote row
  // by row would have added m3 before it met m1, and the member list below would show it.
  auto again = add("\"" + s->no("m3") + "\"," + both);
  EXPECT_EQ(again->status, 500);
  EXPECT_NE(message_of(*again).find("sudah masuk ke group"), std::string::npos);
  EXPECT_EQ(members(g), "Siswa m1,Siswa m2");  // none of the request's participants added
  // A well-formed group id with no no_ujian field at all is refused as incomplete.
  EXPECT_EQ(s->as_admin("POST", "/api/v1/group-members", R"({"group_id":")" + util::NewUUID() + R"("})")->status, 412);
  auto upper = s->as_admin("POST", "/api/v1/group-members", R"({"group_id":"ABCDEF00-0000-4000-8000-000000000000","no_ujian":[]})");
  EXPECT_EQ(upper->status, 412);

  // With one row per page, page 2 starts after (2 - 1) * 1 = 1 row, so from is 2, while total
  // still counts both members.
  auto page = data_of(*s->as_admin("GET", "/api/v1/group-members?group_id=" + g + "&perPage=1&page=2"));
  EXPECT_EQ(page.at("total"), boost::json::value(2));
  EXPECT_EQ(page.at("from"), boost::json::value(2));
  EXPECT_EQ(page.at("to"), boost::json::value(1));
  EXPECT_EQ(page.at("data").at(0).at("peserta").at("status"), boost::json::value(0));

  // one group: numbers twice make one membership; current members and unknown numbers skipped
  auto r = s->upload("/api/v1/group-members/upload-master", "master",
                     workbook({{"no", "no_ujian"}, {"1", s->no("m3")}, {"2", s->no("m3")}, {"3", s->no("m1")},
                               {"4", s->no("zzz")}},
                              s->uploads.path()),
                     {{"id", g}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(members(g), "Siswa m1,Siswa m2,Siswa m3");
  r = s->upload("/api/v1/group-members/upload-master", "master", workbook({{"h"}, {"1"}}, s->uploads.path()),
                {{"id", g}});
  EXPECT_EQ(message_of(*r), "Invalid format template");

  // by sub-group name (trimmed); a top-level name or an unknown one refuses the whole workbook
  r = s->upload("/api/v1/group-members/upload-master", "master",
                workbook({{"h"}, {"1", s->no("m1"), "  " + s->prefix + "-kelas-1 "}}, s->uploads.path()));
  ASSERT_EQ(r->status, 200) << r->body;
  // m1 is already in the parent group. That doesn't stop the membership in the sub-group, since
  // the two are separate.
  EXPECT_EQ(members(sub), "Siswa m1");
  // The first row is good and the second names a top-level group. The sub-group must still hold m1
  // alone afterwards, so no row may be written before the whole workbook has been checked.
  r = s->upload("/api/v1/group-members/upload-master", "master",
                workbook({{"h"}, {"1", s->no("m2"), s->prefix + "-kelas-1"}, {"2", s->no("m3"), s->prefix + "-kelas"}},
                         s->uploads.path()));
  EXPECT_EQ(message_of(*r), "group [" + s->prefix + "-kelas] bukan sub-group, field hanya boleh diisi dengan sub-group");
  EXPECT_EQ(members(sub), "Siswa m1");
  r = s->upload("/api/v1/group-members/upload-master", "master",
                workbook({{"h"}, {"1", s->no("m2"), "tiada"}}, s->uploads.path()));
  EXPECT_EQ(message_of(*r), "group [tiada] tidak ditemukan");
  // An empty row between two filled ones is a format error. Group "x" doesn't exist either, yet
  // the format message is the one given, so the layout is judged before the group names are
  // reported.
  r = s->upload("/api/v1/group-members/upload-master", "master",
                workbook({{"h"}, {"1", s->no("m2"), "x"}, {}, {"1", s->no("m2"), "x"}}, s->uploads.path()));
  EXPECT_EQ(message_of(*r), "invalid format template");

  // The sub-group has exactly one membership at this point, so the query gives a single id.
  const std::string one = s->sql("SELECT id FROM group_members WHERE group_id = " + sql_text(sub));
  EXPECT_EQ(s->as_admin("POST", "/api/v1/group-members/delete", R"({"id":[]})")->status, 400);
  ASSERT_EQ(s->as_admin("POST", "/api/v1/group-members/delete", R"({"id":[")" + one + R"("]})")->status, 200);
  EXPECT_EQ(members(sub), "");
  (void)a, (void)b, (void)c;
}

TEST_F(GroupsAndRooms, RoomWorkbookListCorrectionAndRemoval) {
  const std::string ev = s->event("uas");
  auto a = s->peserta("r1"), b = s->peserta("r2"), c = s->peserta("r3");
  const std::string c1 = s->prefix + "-R1", c2 = s->prefix + "-R2";
  // The room cell is code:name, and parts after a second colon are dropped. The first name given
  // for a code wins, so "Lain" is ignored, and names are not trimmed. Row 4 has an unknown number
  // and row 5 no room or number, and both are skipped. Row 6 seats r1 a second time, and the first
  // seat stands: R1 gets r1 and r2, R2 gets r3.
  auto book = workbook({{"no", "ruang", "no_ujian"},
                        {"1", c1 + ":Ruang Satu:extra", s->no("r1")},
                        {"2", c1 + ":Lain", s->no("r2")},
                        {"3", c2 + ": Dua ", s->no("r3")},
                        {"4", c2 + ":Dua", s->no("nobody")},
                        {"5", "", "", "catatan"},
                        {"6", c2 + ":Dua", s->no("r1")}},
                       s->uploads.path());
  auto r = s->upload("/api/v1/rooms/upload-master", "master", book, {{"id", ev}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(s->sql("SELECT string_agg(name, ',' ORDER BY code) FROM rooms WHERE code LIKE " + sql_text(s->prefix + "%")),
            "Ruang Satu, Dua ");
  EXPECT_EQ(s->sql("SELECT count(*) FROM room_members WHERE event_id = " + sql_text(ev)), "3");
  // The same workbook again: adding to the old seats would give 6, and making rooms without
  // looking up their codes would give 4.
  ASSERT_EQ(s->upload("/api/v1/rooms/upload-master", "master", book, {{"id", ev}})->status, 200);
  EXPECT_EQ(s->sql("SELECT count(*) FROM room_members WHERE event_id = " + sql_text(ev)), "3");  // seats replaced
  EXPECT_EQ(s->sql("SELECT count(*) FROM rooms WHERE code LIKE " + sql_text(s->prefix + "%")), "2");

  const std::string tmpl =
      "Format excel tidak sesuai dengan yang diminta, pastikan jumlah kolom sesuai dan memiliki format yang benar di "
      "tiap tiap column";
  // The first workbook lacks the exam number column, the second has a room cell without a colon.
  // Both get the same message.
  for (const auto& rows : std::vector<std::vector<std::vector<std::string>>>{
           {{"h"}, {"1", c1 + ":x"}}, {{"h"}, {"1", "no-colon", s->no("r1")}}}) {
    auto bad = s->upload("/api/v1/rooms/upload-master", "master", workbook(rows, s->uploads.path()), {{"id", ev}});
    EXPECT_EQ(message_of(*bad), tmpl);
  }
  auto noEvent = s->upload("/api/v1/rooms/upload-master", "master", book, {{"id", ""}});
  EXPECT_EQ(message_of(*noEvent), "Data yang diminta tidak ditemukan");

  const std::string room1 = s->sql("SELECT id FROM rooms WHERE code = " + sql_text(c1));
  auto seats = data_of(*s->as_admin("GET", "/api/v1/room-members?roomId=" + room1 + "&eventId=" + ev));
  ASSERT_EQ(seats.as_array().size(), 2u);
  // The field must be present as an empty string; null would not compare equal.
  EXPECT_EQ(seats.at(0).at("peserta").at("ava"), boost::json::value(""));
  // Removed directly in the table, which leaves the seat row behind. The count at the end of the
  // test relies on this: three seats are still stored there although one has no participant.
  s->sql("DELETE FROM pesertas WHERE id = " + sql_text(b.Id));
  seats = data_of(*s->as_admin("GET", "/api/v1/room-members?roomId=" + room1 + "&eventId=" + ev));
  EXPECT_EQ(seats.as_array().size(), 1u);  // the deleted participant's seat is left out

  auto sel = data_of(*s->as_admin("GET", "/api/v1/pesertas-select?room_id=" + room1 + "&event_id=" + ev));
  EXPECT_EQ(sel.as_array().size(), 1u);

  // A body that isn't JSON gives 422, unlike the 412 that the group requests give for readable
  // JSON with missing fields.
  auto bad = s->as_admin("PATCH", "/api/v1/rooms", "{nope");
  EXPECT_EQ(bad->status, 422);
  // A correction is written whole or not at all: an id that names no room (one deleted meanwhile
  // included) refuses it and is named, and so does a write the database refuses.
  const std::string room2 = s->sql("SELECT id FROM rooms WHERE code = " + sql_text(c2));
  const std::string refuse = "refuse_" + s->prefix;  // only this test's rooms are refused
  // The trigger looks at the new name and not at the table as a whole, so it can stay in place
  // while the last correction of this test goes through.
  const dbtest::RefusingTrigger refusing("rooms", "UPDATE", "NEW.name = " + sql_text(refuse), "room write refused");
  const std::string gone = s->prefix + "-gone";
  // The first room is always given the valid new name "Lab", so a correction that was only partly
  // written would show it. extra is raw JSON placed after the second room and has to bring its own
  // leading comma.
  auto correct = [&](const std::string& name2, const std::string& extra) {
    return s->as_admin("PATCH", "/api/v1/rooms",
                       R"({"rooms":[{"id":")" + room1 + R"(","code":")" + c1 + R"(","name":"Lab"},{"id":")" + room2 +
                           R"(","code":")" + c2 + R"(","name":")" + name2 + R"("})" + extra + "]}");
  };
  struct Case {
    const char* name;
    std::string name2, extra, message;
  };
  // The first case fails on an id after two good rooms, the second on the write of the second
  // room. Either way the first room's change must not remain.
  for (const auto& c : std::vector<Case>{
           {"unknown id", "Dua", R"(,{"id":")" + gone + R"("})",
            "Data yang diminta tidak ditemukan: ruang [" + gone + "]"},
           {"refused write", refuse, "", "room write refused"}}) {
    SCOPED_TRACE(c.name);
    auto r = correct(c.name2, c.extra);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(code_of(*r), "01");
    EXPECT_NE(message_of(*r).find(c.message), std::string::npos) << message_of(*r);
    EXPECT_EQ(s->sql("SELECT string_agg(name, ',' ORDER BY code) FROM rooms WHERE id IN (" + sql_text(room1) + ", " +
                     sql_text(room2) + ")"),
              "Ruang Satu, Dua ");
  }
  auto fine = correct("Dua", "");
  ASSERT_EQ(fine->status, 200) << fine->body;
  // "Dua" without its spaces shows that the second room was written too, as the workbook had
  // stored " Dua ".
  EXPECT_EQ(s->sql("SELECT string_agg(name, ',' ORDER BY code) FROM rooms WHERE id IN (" + sql_text(room1) + ", " +
                   sql_text(room2) + ")"),
            "Lab,Dua");

  // The ids go into the path as one list separated by commas, so one request removes several
  // seats: 3 stored, 2 removed, 1 left.
  const std::string ids = s->sql("SELECT string_agg(id, ',') FROM (SELECT id FROM room_members WHERE event_id = " +
                                 sql_text(ev) + " LIMIT 2) x");
  ASSERT_EQ(s->as_admin("DELETE", "/api/v1/room-members/" + ids)->status, 200);
  EXPECT_EQ(s->sql("SELECT count(*) FROM room_members WHERE event_id = " + sql_text(ev)), "1");
  (void)a, (void)c;
}

}  // namespace
