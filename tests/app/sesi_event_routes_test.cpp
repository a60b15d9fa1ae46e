// Session assignment, the special-list inquiries, exam events with student cards, and the
// readiness and eligibility checks of a schedule, over the real routes and the test database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/jadwal_fixture.hpp"
#include "domain/jadwal_peserta.hpp"
#include "util/xlsx/xlsx.hpp"

namespace {

using namespace cbt;
using namespace cbt::jadwaltest;
namespace xlsx = cbt::util::xlsx;

// Opens in binary mode so that no newline translation alters the workbook bytes. A path that
// cannot be opened raises no error and gives an empty string, so a missing fixture shows only in
// the later assertions.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A workbook whose "Sheet1" holds the given rows (one-based row numbers; absent rows are blank).
std::string workbook(const std::vector<std::pair<int, std::vector<std::string>>>& rows) {
  xlsx::Writer w;
  w.rename_sheet(0, "Sheet1");
  // Rows are one-based here but zero-based in the writer, hence r - 1; the column is the cell's
  // index. {3, {"2"}} writes "2" to row 2, column 0 of the sheet. Empty strings write no cell at
  // all, so {"", "", "x"} leaves only the third column filled.
  for (const auto& [r, cells] : rows)
    for (std::size_t c = 0; c < cells.size(); ++c)
      if (!cells[c].empty()) w.sheet(0).set_text(r - 1, static_cast<int>(c), cells[c]);
  // The unique name keeps workbooks of different calls apart. The bytes must be read back before
  // the temporary file is removed.
  const std::string path = std::filesystem::temp_directory_path() / (dbtest::uniq("sesi") + ".xlsx");
  w.save(path);
  auto bytes = read_bytes(path);
  std::filesystem::remove(path);
  return bytes;
}

// Gives each test a server of its own and two administrators, so that a schedule can be made for
// one author and then requested by the other. The tests act through the routes and then read the
// stored rows with SQL, so both the answer and its effect on the tables are checked.
class SesiEventRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands first because everything below it needs the test database.
    CBT_REQUIRE_DB();
    s = std::make_unique<JadwalServer>();
    head = s->admin("EVIL");
    // The role is made before the administrator who carries it; the teacher acts with these codes,
    // the head with the role "EVIL".
    const auto r = s->role({"0011A", "0011B", "0021E", "0021G", "0021H", "0021I", "0021J"});
    teacher = s->admin(r);
  }
  // Gives one "number:session" line per stored row, sorted by participant number, so one
  // comparison covers the whole set: a missing, extra or doubled row changes the text. No rows
  // give "". The inner join leaves out rows whose participant no longer exists.
  std::string sessions(const std::string& jadwalId) {
    return s->sql("SELECT p.no_ujian || ':' || ss.sesi FROM sesi_schedules ss JOIN pesertas p ON p.id = ss.student_id "
                  "WHERE ss.jadwal_id = " + sql_text(jadwalId) + " ORDER BY p.no_ujian");
  }
  std::unique_ptr<JadwalServer> s;
  JadwalServer::Admin head, teacher;
};

// A LibreOffice-made workbook: sessions outside 1-4 and unknown numbers store nothing, a later
// line of the same number replaces its session; a second upload stores nothing more.
TEST_F(SesiEventRoutes, SessionWorkbookImport) {
  // The workbook's numbers are fixed, unlike those of other tests, so rows left by an earlier run
  // are cleared before the four are made again. LOSESI-003 is not created and therefore stays
  // unknown to the import.
  s->sql("DELETE FROM pesertas WHERE no_ujian LIKE 'LOSESI-%'");
  for (const char* no : {"LOSESI-001", "LOSESI-002", "LOSESI-004", "LOSESI-005"}) s->peserta(no);
  const auto j = s->jadwal(head.id);
  const auto bytes = read_bytes(std::string(CBT_SOURCE_DIR) + "/tests/fixtures/xlsx/sesi-schedules.xlsx");
  // Both rounds expect the same two lines. A second upload that added rows instead of keeping them
  // would show as repeated lines.
  for (int round = 0; round < 2; ++round) {
    auto r = s->upload(head, "/api/v1/sesi-schedules/upload-master", "master", bytes, {{"id", j.Id}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(sessions(j.Id), "LOSESI-001:4\nLOSESI-002:2");
  }
  // A blank row between data rows refuses the whole workbook.
  const auto k = s->jadwal(head.id);
  // Rows 1, 2 and 4 are written and row 3 stays blank. Row 2 is valid by itself, yet the empty
  // session list below proves that nothing before the gap is kept either.
  auto bad = s->upload(head, "/api/v1/sesi-schedules/upload-master", "master",
                       workbook({{1, {"Sesi", "No"}}, {2, {"1", "LOSESI-001"}}, {4, {"2", "LOSESI-002"}}}),
                       {{"id", k.Id}});
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(message_of(*bad), domain::ErrInvalidTemplate.what());
  EXPECT_EQ(sessions(k.Id), "");
  // The same bytes under another form field name are refused: the route takes the file only from
  // "master".
  EXPECT_EQ(s->upload(head, "/api/v1/sesi-schedules/upload-master", "other", bytes, {{"id", k.Id}})->status, 400);
  // Another author's schedule takes no rows.
  auto foreign = s->upload(teacher, "/api/v1/sesi-schedules/upload-master", "master", bytes, {{"id", k.Id}});
  // Schedule k belongs to the head, and the teacher gets a "not found" message instead of a hint
  // that it exists.
  EXPECT_EQ(message_of(*foreign), "Data yang diminta tidak ditemukan");
}

TEST_F(SesiEventRoutes, StorePageAndDelete) {
  const auto j = s->jadwal(teacher.id);
  const auto a = s->peserta();
  const auto b = s->peserta();
  // Four entries become two rows: "nobody" matches no participant and the repeated number is
  // stored once. Session 7 is accepted here, while the workbook import stores only 1 to 4.
  auto r = s->as(teacher, "POST", "/api/v1/sesi-schedules",
                 R"({"sesi":7,"jadwal_id":")" + j.Id + R"(","no_ujian":[")" + a.NoUjian + R"(","nobody",")" + a.NoUjian +
                     R"(",")" + b.NoUjian + R"("]})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(sessions(j.Id), a.NoUjian + ":7\n" + b.NoUjian + ":7");

  // With one row per page the second page holds a, so b is listed before it; total still counts
  // both rows.
  auto page = data_of(*s->as(teacher, "GET", "/api/v1/sesi-schedules?jadwalId=" + j.Id + "&sesi=7&perPage=1&page=2"));
  EXPECT_EQ(page.at("total"), boost::json::value(2));
  EXPECT_EQ(page.at("to"), boost::json::value(1));
  ASSERT_EQ(page.at("data").as_array().size(), 1u);
  EXPECT_EQ(page.at("data").at(0).at("peserta").at("no_ujian"), boost::json::value(a.NoUjian));
  // Without a sesi parameter the answer is an empty list, although two rows exist in session 7:
  // leaving it out does not mean all sessions.
  EXPECT_EQ(data_of(*s->as(teacher, "GET", "/api/v1/sesi-schedules?jadwalId=" + j.Id)).at("data"),
            boost::json::array());

  // Participant a is new and has a single row, so the query yields exactly one id. The unknown id
  // "none" sent with it does not stop the delete.
  const auto rowId = s->sql("SELECT id FROM sesi_schedules WHERE student_id = " + sql_text(a.Id));
  ASSERT_EQ(s->as(teacher, "POST", "/api/v1/sesi-schedules/delete", R"({"id":[")" + rowId + R"(","none"]})")->status,
            200);
  EXPECT_EQ(sessions(j.Id), b.NoUjian + ":7");
}

// The default copy replaces the schedule's rows with each participant's own session: the
// sub-groups of a listed top-level group (not its own members), the subjects' religions.
TEST_F(SesiEventRoutes, CopyDefault) {
  // A religion made for this run matches no participants but those created here with it.
  const auto religion = dbtest::uniq("AG");
  const auto mp = s->matpel(religion, "");
  const auto bank = s->bank(mp);
  const auto top = s->group();
  const auto sub = s->group(top.Id);
  // The three own sessions and places decide the result: inSub fits in group and religion, inTop
  // sits directly in the listed group, and otherFaith is in the sub-group but has another
  // religion.
  const auto inSub = s->peserta("", 3, religion);
  const auto inTop = s->peserta("", 2, religion);
  const auto otherFaith = s->peserta("", 2, "lain");
  s->member(sub.Id, inSub.Id);
  s->member(top.Id, inTop.Id);
  s->member(sub.Id, otherFaith.Id);

  auto j = s->jadwal(teacher.id, {bank.Id});
  // The list names only the top-level group, as a JSON array; the changed schedule must be written
  // back before the route reads it.
  j.GroupIds = NullString("[\"" + top.Id + "\"]");
  s->rewrite(j);
  // Gives inTop a row in session 1 beforehand. Its absence after the copy shows that old rows are
  // removed, not just added to.
  s->as(teacher, "POST", "/api/v1/sesi-schedules", R"({"sesi":1,"jadwal_id":")" + j.Id + R"(","no_ujian":[")" +
                                                        inTop.NoUjian + R"("]})");
  auto r = s->as(teacher, "POST", "/api/v1/sesi-schedules/copy-default?jadwal_id=" + j.Id);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(sessions(j.Id), inSub.NoUjian + ":3");

  // A special-list schedule: its listed participants who fit the subjects.
  auto sp = s->jadwal(teacher.id, {bank.Id});
  sp.Participant = "SP";
  s->rewrite(sp);
  // Neither listed participant depends on a group here. inTop is copied with its own session 2,
  // and otherFaith is dropped because its religion does not fit the bank's subject.
  s->repo.JadwalPesertaRepository->SaveAll(Context::background(), {{util::NewUUID(), sp.Id, inTop.Id},
                                                                   {util::NewUUID(), sp.Id, otherFaith.Id}});
  ASSERT_EQ(s->as(teacher, "POST", "/api/v1/sesi-schedules/copy-default?jadwal_id=" + sp.Id)->status, 200);
  EXPECT_EQ(sessions(sp.Id), inTop.NoUjian + ":2");
}

TEST_F(SesiEventRoutes, InquiriesFillSpecialLists) {
  const auto a = s->peserta();
  const auto b = s->peserta();
  // Besides two usable numbers the rows hold a line without a number, an unknown number, a line
  // filled only in the third column, and a repeat of a.
  auto r = s->upload(teacher, "/api/v1/jadwals/inquiry-specific", "file",
                     workbook({{1, {"No", "No Ujian"}}, {2, {"1", a.NoUjian}}, {3, {"2"}}, {4, {"3", b.NoUjian}},
                               {5, {"4", "unknown"}}, {6, {"", "", "x"}}, {7, {"5", a.NoUjian}}}));
  ASSERT_EQ(r->status, 200) << r->body;
  const auto d = data_of(*r);
  // This is not the size of the resulting list: the schedule made from the key below holds two
  // participants.
  EXPECT_EQ(d.at("total_data"), boost::json::value(3));
  const std::string key(d.at("inquiry_key").as_string());
  EXPECT_EQ(key.size(), 26u);

  // The participants are not sent again; the inquiry key alone carries them into the new
  // special-list schedule.
  auto created = s->as(teacher, "POST", "/api/v1/jadwals",
                       R"({"alias":"Susulan","participant":"SP","banksoal_id":["b"],"lama":60,"tanggal":"2030-01-01",)"
                       R"("waktu":"08:00","inquiry_key":")" + key + R"("})");
  ASSERT_EQ(created->status, 200) << created->body;
  // The id is looked up as the teacher's latest schedule, so no other schedule of the teacher may
  // be created in between.
  const auto jid = s->latest_of(teacher);
  auto list = data_of(*s->as(teacher, "GET", "/api/v1/jadwals-peserta?jadwal_id=" + jid));
  ASSERT_EQ(list.as_array().size(), 2u) << list;
  EXPECT_EQ(list.at(0).at("peserta").at("no_ujian"), boost::json::value(b.NoUjian));  // newest first

  auto dup = s->as(teacher, "POST", "/api/v1/jadwals-peserta",
                   R"({"jadwal_id":")" + jid + R"(","no_ujian":[")" + a.NoUjian + R"("]})");
  EXPECT_EQ(message_of(*dup), "peserta [" + a.NoUjian + "] telah ada di jadwal ujian");
  // An unknown schedule gives an empty array, not an error.
  EXPECT_EQ(data_of(*s->as(teacher, "GET", "/api/v1/jadwals-peserta?jadwal_id=none")), boost::json::array());

  // Participants with a session row and no attempt (an enrolled one counts as having one).
  s->as(teacher, "POST", "/api/v1/sesi-schedules",
        R"({"sesi":1,"jadwal_id":")" + jid + R"(","no_ujian":[")" + a.NoUjian + R"(",")" + b.NoUjian + R"("]})");
  s->attempt(jid, a.Id, domain::kUjianEnrolled, timeutil::now_us());
  auto nd = data_of(*s->as(teacher, "GET", "/api/v1/jadwals/" + jid + "/inquiry-hasndone"));
  ASSERT_EQ(nd.at("peserta").as_array().size(), 1u) << nd;
  EXPECT_EQ(nd.at("peserta").at(0).at("no_ujian"), boost::json::value(b.NoUjian));
  // The numbers behind the returned key are cached as a JSON array under the prefixed key, which
  // lets a follow-up schedule be made from them.
  EXPECT_EQ(s->repo.CacheGeneralRepository->Get(domain::kInquiryKeyPrefix + std::string(nd.at("inquiry_key").as_string())),
            "[\"" + b.NoUjian + "\"]");
}

TEST_F(SesiEventRoutes, EventsAndStudentCards) {
  const auto ev = s->event();
  auto early = s->jadwal(head.id);
  early.EventId = NullString(ev.Id);
  early.Tanggal = "2030-01-01";
  // Session n takes the nth start: session 2 gets "09:00", while session 5 is past the end of the
  // two entries and gets an empty time.
  early.MulaiSesi = R"(["07:00","09:00"])";
  s->rewrite(early);
  auto late = s->jadwal(head.id);
  late.EventId = NullString(ev.Id);
  late.Tanggal = "2030-01-02";
  s->rewrite(late);

  const auto g = s->group();
  const auto p = s->peserta();
  const auto q = s->peserta();
  s->member(g.Id, p.Id);
  s->member(g.Id, q.Id);
  const auto room = s->room(dbtest::uniq("R"));
  // Only p gets a seat, so q's card must show an empty room.
  s->seat(ev.Id, room.Id, p.Id);
  // Saved through the repository with the late schedule first, so the order expected on p's card,
  // early then late, cannot come from the order of insertion.
  s->repo.SesiScheduleRepository->Save(Context::background(),
                                       {{util::NewUUID(), late.Id, 1, p.Id, now_time(), {}},
                                        {util::NewUUID(), early.Id, 2, p.Id, now_time(), {}},
                                        {util::NewUUID(), early.Id, 5, q.Id, now_time(), {}}});

  auto cards = s->as(head, "GET", "/api/v1/events/" + ev.Id + "/student-cards?groupId=" + g.Id);
  ASSERT_EQ(cards->status, 200) << cards->body;
  const auto page = data_of(*cards);
  EXPECT_EQ(page.at("total"), boost::json::value(2));
  // Cards are told apart by student id, so the test does not depend on their order in the page.
  for (const auto& c : page.at("data").as_array()) {
    const auto& st = c.at("student");
    if (st.at("id") == boost::json::value(p.Id)) {
      EXPECT_EQ(st.at("ruang"), boost::json::value("(" + room.Code + ")" + room.Name));
      EXPECT_EQ(st.at("password"), boost::json::value(p.Password));
      ASSERT_EQ(c.at("schedules").as_array().size(), 2u);
      EXPECT_EQ(c.at("schedules").at(0).at("id"), boost::json::value(early.Id));  // by start
      EXPECT_EQ(c.at("schedules").at(0).at("time"), boost::json::value("09:00"));
      EXPECT_EQ(c.at("schedules").at(1).at("time"), boost::json::value(""));
    } else {
      EXPECT_EQ(st.at("ruang"), boost::json::value(""));
      ASSERT_EQ(c.at("schedules").as_array().size(), 1u);
      EXPECT_EQ(c.at("schedules").at(0).at("time"), boost::json::value(""));  // session 5 has no start
    }
  }
  EXPECT_EQ(message_of(*s->as(head, "GET", "/api/v1/events/" + util::NewUUID() + "/student-cards")),
            "Data yang diminta tidak ditemukan");

  auto full = data_of(*s->as(head, "GET", "/api/v1/events"));
  // Other tests may leave events in the same database, so this one is searched by id. Without the
  // flag the loop would pass even if the event were absent.
  bool seen = false;
  for (const auto& e : full.as_array())
    if (e.at("id") == boost::json::value(ev.Id)) {
      seen = true;
      ASSERT_EQ(e.at("schedules").as_array().size(), 2u);
      EXPECT_EQ(e.at("schedules").at(0).at("id"), boost::json::value(early.Id));
    }
  EXPECT_TRUE(seen);

  EXPECT_EQ(s->as(head, "POST", "/api/v1/events", "{}")->status, 412);
  EXPECT_EQ(message_of(*s->as(head, "PUT", "/api/v1/events/" + util::NewUUID(), R"({"name":"x"})")),
            "Data yang diminta tidak ditemukan");
  EXPECT_EQ(s->as(head, "PUT", "/api/v1/events/" + ev.Id, R"({"name":"Ganti"})")->status, 200);
  EXPECT_EQ(s->sql("SELECT name FROM events WHERE id = " + sql_text(ev.Id)), "Ganti");
  EXPECT_EQ(s->as(head, "DELETE", "/api/v1/events/" + ev.Id)->status, 200);
  // Deleting the event neither removes its schedules nor clears their reference to it.
  EXPECT_EQ(s->sql("SELECT event_id FROM jadwals WHERE id = " + sql_text(early.Id)), ev.Id);  // stays
}

TEST_F(SesiEventRoutes, ReadinessAndEligibility) {
  const auto religion = dbtest::uniq("AG");
  const auto mp = s->matpel(religion, R"(["IPA"])");
  auto b = s->bank(mp);
  // The bank asks for three questions of the first kind and one of the second, and gets one of
  // each below: 3 - 1 leaves "kurang 2 soal", 1 - 1 counts as complete.
  s->sql("UPDATE banksoals SET code01_max = 3, code02_max = 1 WHERE id = " + sql_text(b.Id));
  std::filesystem::create_directories(s->storage.path() + "/img");
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // request. Its text is no real image, yet only gone.png is counted as broken, so being present
  // is enough.
  std::ofstream(s->storage.path() + "/img/ok.png") << "png";
  s->soal(b.Id, 1, R"(<p><img src="{{.BaseURL}}/wormhole/img/ok.png"><img src="{{.BaseURL}}/wormhole/img/gone.png"></p>)");
  s->soal(b.Id, 2);
  const auto comp = s->competence();
  // The first item needs three questions and gets none, the second needs one and gets the only
  // question of bank cb; hence "KD1 kurang 3 soal" and "KD2 lengkap".
  s->competence_item(comp, "KD1", 3);
  const auto item2 = s->competence_item(comp, "KD2", 1);
  auto cb = s->bank("", comp);
  s->soal(cb.Id, 1, "<p>x</p>", item2);

  const auto ev = s->event();
  const auto top = s->group();
  const auto sub = s->group(top.Id);
  // The religion fits the subject but "IPS" is not in its list ["IPA"], so the eligibility check
  // must give one failed and one passed line.
  const auto p = s->peserta("", 1, religion, "IPS");
  s->member(sub.Id, p.Id);
  auto j = s->jadwal(head.id, {b.Id, cb.Id});
  j.EventId = NullString(ev.Id);
  j.GroupIds = NullString("[\"" + top.Id + "\"]");
  s->rewrite(j);

  auto r = s->as(head, "GET", "/api/v1/jadwals/" + j.Id + "/check-readiness");
  ASSERT_EQ(r->status, 200) << r->body;
  auto d = data_of(*r);
  EXPECT_EQ(d.at("total_broken_image"), boost::json::value(1));
  EXPECT_EQ(d.at("banksoal_not_found"), boost::json::value(0));
  // The participant belongs to the schedule's group, but no session row was stored for this
  // schedule.
  EXPECT_EQ(d.at("not_in_sesi"), boost::json::value(1));
  EXPECT_EQ(d.at("total_soal").at(b.KodeBanksoal),
            (boost::json::array{"Pilihan ganda kurang 2 soal", "Esay lengkap"}));
  EXPECT_EQ(d.at("total_soal").at(cb.KodeBanksoal), (boost::json::array{"KD1 kurang 3 soal", "KD2 lengkap"}));

  // A bank that is gone: the early answer.
  auto missing = s->jadwal(head.id, {b.Id, util::NewUUID()});
  auto early = data_of(*s->as(head, "GET", "/api/v1/jadwals/" + missing.Id + "/check-readiness"));
  EXPECT_EQ(early.at("banksoal_not_found"), boost::json::value(1));
  // Even the bank that does exist gets no question count once another one is missing.
  EXPECT_TRUE(early.at("total_soal").is_null());

  auto e = s->as(head, "POST", "/api/v1/jadwals/" + j.Id + "/check-eligible", R"({"no_ujian":")" + p.NoUjian + R"("})");
  ASSERT_EQ(e->status, 200) << e->body;
  auto lines = data_of(*e);
  EXPECT_EQ(lines.at(b.KodeBanksoal), (boost::json::array{"[x] Jurusan peserta berbeda dengan banksoal",
                                                          "[v] Agama peserta sama dengan banksoal"}));
  // Bank cb was made without a subject, so there is no religion or major to compare and it gets no
  // entry.
  EXPECT_FALSE(lines.as_object().contains(cb.KodeBanksoal));
  // The participant is a member of the sub-group only, while the schedule lists its parent:
  // membership through a sub-group counts.
  EXPECT_EQ(lines.at(""), (boost::json::array{"[v] Siswa termasuk kedalam group"}));
  EXPECT_EQ(message_of(*s->as(head, "POST", "/api/v1/jadwals/" + j.Id + "/check-eligible", R"({"no_ujian":"x"})")),
            "Pserta tidak ditemukan");
  // A body that is not valid JSON is refused with 422, unlike the well-formed request above whose
  // number is merely unknown.
  EXPECT_EQ(s->as(head, "POST", "/api/v1/jadwals/" + j.Id + "/check-eligible", "{bad")->status, 422);
}

}  // namespace
