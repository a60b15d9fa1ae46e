// The schedule routes over the real service, repositories and guards: validation, create, change,
// state and session, duplicate, delete, pause and resume with the shift of running attempts,
// transfer, the ownership of schedules and the lists.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <thread>

#include "app/jadwal_fixture.hpp"
#include "app/lock_holder.hpp"
#include "domain/jadwal_peserta.hpp"

namespace {

using namespace cbt;
using namespace cbt::jadwaltest;

constexpr std::int64_t kSecond = 1000000;

const char* kCodes[] = {"0011A", "0011B", "0011C", "0011D", "0011E", "0011F"};

// Starts the requests one after another, each once it is seen waiting on the held lock (so they
// take it in this order), then lets go; false when one never waited.
bool release_in_order(locktest::LockHolder& hold, const std::vector<std::function<void()>>& requests) {
  std::vector<std::thread> threads;
  bool waited = true;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back(requests[i]);
    waited = hold.await_waiters(static_cast<std::int64_t>(i) + 1) && waited;
  }
  hold.commit();
  for (auto& t : threads) t.join();
  return waited;
}

class JadwalRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<JadwalServer>();
    const auto r = s->role(std::vector<std::string>(std::begin(kCodes), std::end(kCodes)));
    teacher = s->admin(r);
    other = s->admin(r);
    head = s->admin("EVIL");
    bank = s->bank();
  }
  std::string body(const std::string& extra = "") {
    return R"({"alias":"PTS Matematika","participant":"CP","banksoal_id":[")" + bank.Id +
           R"("],"lama":90,"tanggal":"2030-07-15","waktu":"07:30")" + extra + "}";
  }
  // Creates a schedule as `who` and answers its id.
  std::string create(const JadwalServer::Admin& who, const std::string& extra = "") {
    auto r = s->as(who, "POST", "/api/v1/jadwals", body(extra));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return s->latest_of(who);
  }
  std::string column(const std::string& id, const std::string& cols) {
    return s->sql("SELECT " + cols + " FROM jadwals WHERE id = " + sql_text(id));
  }
  // The schedule paused since 20 minutes ago.
  void paused_twenty_minutes_ago(const std::string& id) {
    s->sql("UPDATE jadwals SET status_ujian = 8, paused_at = now() - interval '20 minutes' WHERE id = " + sql_text(id));
  }
  // The attempt as stored, and how many seconds its shadow start lies after `shadow`.
  std::pair<domain::SiswaUjian, double> shifted(const std::string& aid, const std::string& shadow) {
    domain::SiswaUjian a;
    s->repo.SiswaUjianRepository->FindById(Context::background(), aid, a);
    const auto start = timeutil::parse_local_datetime(a.MulaiUjianShadow.value).value_or(0);
    return {a, static_cast<double>(start - *timeutil::parse_local_datetime(shadow)) / kSecond};
  }
  std::unique_ptr<JadwalServer> s;
  JadwalServer::Admin teacher, other, head;
  domain::Banksoal bank;
};

TEST_F(JadwalRoutes, CreateValidation) {
  struct Case {
    std::string body, key, message;
  } cases[] = {
      {R"({"alias":"a","banksoal_id":["b"],"lama":90,"tanggal":"t","waktu":"w"})", "participant",
       "Field Participant wajib diisi"},
      {R"({"alias":"a","participant":"cp","banksoal_id":["b"],"lama":90,"tanggal":"t","waktu":"w"})", "participant",
       "participant invalid"},
      {R"({"alias":"a","participant":"CP","banksoal_id":[],"lama":90,"tanggal":"t","waktu":"w"})", "banksoal_id",
       "Field BanksoalId diisi minimal 1"},
      {R"({"alias":"a","participant":"CP","lama":90,"tanggal":"t","waktu":"w"})", "banksoal_id",
       "Field BanksoalId wajib diisi"},
      {R"({"alias":"a","participant":"CP","banksoal_id":["b"],"lama":0,"tanggal":"t","waktu":"w"})", "lama",
       "Field Lama wajib diisi"},
      {R"({"participant":"CP","banksoal_id":["b"],"lama":9,"tanggal":"t"})", "waktu", "Field Waktu wajib diisi"},
  };
  for (const auto& c : cases) {
    auto r = s->as(teacher, "POST", "/api/v1/jadwals", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 412) << c.body;
    EXPECT_EQ(code_of(*r), "12") << c.body;
    auto d = data_of(*r);
    ASSERT_TRUE(d.is_object() && d.as_object().contains(c.key)) << r->body;
    EXPECT_EQ(d.at(c.key).at(0), boost::json::value(c.message)) << c.body;
  }
  // Unbindable: a "01" envelope with status 400; nothing stored.
  auto bad = s->as(teacher, "POST", "/api/v1/jadwals", R"({"lama":"90"})");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(code_of(*bad), "01");
  EXPECT_EQ(s->latest_of(teacher), "");
}

TEST_F(JadwalRoutes, CreateStoresTheRequest) {
  const std::string id = create(teacher, R"(,"group_id":[],"event_id":"","inquiry_key":"nope","min_test":10)");
  EXPECT_EQ(column(id, "lama, min_test, status_ujian, sesi, group_ids IS NULL, event_id IS NULL, mulai_sesi, setting, "
                       "participant, banksoal_id, tanggal, mulai, paused_at IS NULL"),
            "5400|10|0|1|t|t|null|{\"acak_opsi\":false,\"acak_soal\":false,\"token\":false,\"allow_void\":false}|CP|[\"" +
                bank.Id + "\"]|2030-07-15|07:30|t");
  EXPECT_EQ(s->sql("SELECT count(*) FROM jadwals_peserta WHERE jadwal_id = " + sql_text(id)), "0");

  const std::string full = create(teacher, R"(,"group_id":["g1","g2"],"event_id":"ev","mulai_sesi":["07:30","09:00"],)"
                                           R"("setting":{"acak_soal":true,"token":true},"view_result":true)");
  EXPECT_EQ(column(full, "group_ids, event_id, mulai_sesi, setting, view_result"),
            R"(["g1","g2"]|ev|["07:30","09:00"]|{"acak_opsi":false,"acak_soal":true,"token":true,"allow_void":false}|t)");
}

TEST_F(JadwalRoutes, UpdateStatusSesiDelete) {
  const std::string id = create(teacher);
  s->sql("UPDATE jadwals SET status_ujian = 8, paused_at = now() WHERE id = " + sql_text(id));
  auto r = s->as(teacher, "PUT", "/api/v1/jadwals/" + id,
                 R"({"alias":"Baru","participant":"SP","banksoal_id":["x","y"],"lama":30,"tanggal":"2030-08-01",)"
                 R"("waktu":"10:00"})");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(column(id, "alias, participant, banksoal_id, lama, status_ujian, paused_at IS NOT NULL, created_by, "
                       "updated_at > created_at"),
            "Baru|SP|[\"x\",\"y\"]|1800|8|t|" + teacher.id + "|t");

  EXPECT_EQ(s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/status", R"({"status":5})")->status, 200);
  EXPECT_EQ(s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/sesi", R"({"sesi":3})")->status, 200);
  EXPECT_EQ(column(id, "status_ujian, sesi"), "5|3");
  auto unbound = s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/status", "not json");
  EXPECT_EQ(unbound->status, 400);
  EXPECT_EQ(code_of(*unbound), "01");

  const auto p = s->peserta();
  s->attempt(id, p.Id, domain::kUjianFinished, timeutil::now_us());
  EXPECT_EQ(s->as(teacher, "DELETE", "/api/v1/jadwals/" + id)->status, 200);
  EXPECT_EQ(column(id, "count(*)"), "0");
  EXPECT_EQ(s->sql("SELECT count(*) FROM siswa_ujians WHERE jadwal_id = " + sql_text(id)), "1");  // attempts stay

  for (const char* path : {"/api/v1/jadwals/%s", "/api/v1/jadwals/%s/pause", "/api/v1/jadwals/%s/resume"}) {
    std::string target = path;
    target.replace(target.find("%s"), 2, util::NewUUID());
    const bool del = target.find("pause") == std::string::npos && target.find("resume") == std::string::npos;
    auto miss = del ? s->as(teacher, "DELETE", target) : s->as(teacher, "POST", target);
    EXPECT_EQ(miss->status, 500) << target;
    EXPECT_EQ(message_of(*miss), "Data yang diminta tidak ditemukan") << target;
  }
}

// Another author's schedule answers as one that does not exist; head masters act on every one.
TEST_F(JadwalRoutes, OnlyTheAuthorOrHeadMasterChanges) {
  const std::string id = create(teacher);
  struct Try {
    const char* method;
    std::string path, body;
  } tries[] = {
      {"PUT", "/api/v1/jadwals/" + id, body()},
      {"POST", "/api/v1/jadwals/" + id + "/status", R"({"status":1})"},
      {"POST", "/api/v1/jadwals/" + id + "/sesi", R"({"sesi":2})"},
      {"POST", "/api/v1/jadwals/" + id + "/pause", ""},
      {"GET", "/api/v1/jadwals/" + id + "/check-readiness", ""},
      {"GET", "/api/v1/jadwals/" + id + "/inquiry-hasndone", ""},
      {"DELETE", "/api/v1/jadwals/" + id, ""},
  };
  for (const auto& t : tries) {
    auto r = s->as(other, t.method, t.path, t.body);
    EXPECT_EQ(r->status, 500) << t.path;
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan") << t.path;
  }
  EXPECT_EQ(column(id, "status_ujian, sesi"), "0|1");

  auto refused = s->as(other, "POST", "/api/v1/jadwals-transfer", R"({"id":")" + id + R"(","target":")" + other.id + R"("})");
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(message_of(*refused), "Anda tidak diperbolehkan untuk melakukan aksi ini");
  EXPECT_EQ(s->as(other, "POST", "/api/v1/jadwals-transfer", "not json")->status, 422);

  EXPECT_EQ(s->as(head, "POST", "/api/v1/jadwals/" + id + "/status", R"({"status":1})")->status, 200);
  const auto target = s->author_id();
  EXPECT_EQ(s->as(head, "POST", "/api/v1/jadwals-transfer", R"({"id":")" + id + R"(","target":")" + target + R"("})")
                ->status,
            200);
  EXPECT_EQ(column(id, "created_by, status_ujian"), target + "|1");
  // The former author is no longer the author.
  EXPECT_EQ(s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/sesi", R"({"sesi":2})")->status, 500);
}

TEST_F(JadwalRoutes, DuplicateMakesASpecialCopy) {
  const std::string src = create(teacher, R"(,"group_id":["g1"],"mulai_sesi":["07:30"])");
  const auto p1 = s->peserta();
  const auto p2 = s->peserta();
  const std::string key = util::NewULID();
  s->repo.CacheGeneralRepository->Set(domain::kInquiryKeyPrefix + key,
                                      "[\"" + p1.NoUjian + "\",\"nobody\",\"" + p2.NoUjian + "\",\"" + p1.NoUjian + "\"]");

  auto missing = s->as(other, "POST", "/api/v1/jadwals/duplicate", R"({"id":"x"})");
  EXPECT_EQ(missing->status, 412);
  EXPECT_EQ(data_of(*missing).at("inquiry_key").at(0), boost::json::value("Field InquiryKey wajib diisi"));
  auto r = s->as(other, "POST", "/api/v1/jadwals/duplicate", R"({"id":")" + src + R"(","inquiry_key":")" + key + R"("})");
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string copy = s->latest_of(other);
  ASSERT_NE(copy, "");
  const auto fields = column(copy, "alias, participant, group_ids IS NULL, status_ujian, sesi, lama, mulai_sesi, tanggal");
  const auto alias = fields.substr(0, fields.find('|'));
  ASSERT_EQ(alias.size(), std::string("[abc]PTS Matematika").size()) << alias;
  EXPECT_EQ(alias.front(), '[');
  EXPECT_EQ(alias.substr(4), "]PTS Matematika");
  EXPECT_EQ(fields.substr(fields.find('|')),
            "|SP|t|0|1|5400|[\"07:30\"]|" + timeutil::local_date(timeutil::now_us() + 25 * 3600 * kSecond));
  // A number listed twice gives two rows; one that names nobody none, and the answer names it.
  EXPECT_EQ(s->sql("SELECT count(*), count(DISTINCT peserta_id) FROM jadwals_peserta WHERE jadwal_id = " +
                   sql_text(copy)),
            "3|2");
  EXPECT_EQ(boost::json::serialize(data_of(*r)), R"([{"no_ujian":"nobody","reason":"not found"}])");

  // A new "SP" schedule answers the same way; a "CP" one has no list to report.
  const std::string key2 = util::NewULID();
  s->repo.CacheGeneralRepository->Set(domain::kInquiryKeyPrefix + key2, "[\"" + p2.NoUjian + "\",\"typo-1\"]");
  auto sp = s->as(teacher, "POST", "/api/v1/jadwals",
                  R"({"alias":"SP","participant":"SP","banksoal_id":["b"],"lama":90,"tanggal":"2030-07-15",)"
                  R"("waktu":"07:30","inquiry_key":")" + key2 + R"("})");
  ASSERT_EQ(sp->status, 200) << sp->body;
  EXPECT_EQ(boost::json::serialize(data_of(*sp)), R"([{"no_ujian":"typo-1","reason":"not found"}])");
  EXPECT_EQ(s->sql("SELECT count(*) FROM jadwals_peserta WHERE jadwal_id = " + sql_text(s->latest_of(teacher))), "1");
}

// Pause then resume: a running attempt's shadow start moves by exactly the paused time; finished
// attempts keep theirs; every unfinished attempt counts as created at the resume.
TEST_F(JadwalRoutes, PauseResumeShiftsRunningAttempts) {
  const std::string id = create(teacher);
  EXPECT_EQ(message_of(*s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/pause")),
            "jadwal yang dipause wajib berstatus aktif");
  s->sql("UPDATE jadwals SET status_ujian = 1, tanggal = '2020-01-01' WHERE id = " + sql_text(id));
  EXPECT_EQ(message_of(*s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/resume")),
            "jadwal yang diresume wajib berstatus paused");

  const auto now = timeutil::now_us();
  const std::string shadow = timeutil::local_datetime(now - 600 * kSecond);
  const auto running = s->attempt(id, s->peserta().Id, domain::kUjianStarted, now - 600 * kSecond, shadow);
  const auto done = s->attempt(id, s->peserta().Id, domain::kUjianFinished, now - 600 * kSecond, shadow);
  const auto enrolled = s->attempt(id, s->peserta().Id, domain::kUjianEnrolled, now - 3600 * kSecond);

  ASSERT_EQ(s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/pause")->status, 200);
  EXPECT_EQ(column(id, "status_ujian, paused_at IS NOT NULL"), "8|t");
  // Pretend the pause began 20 minutes ago.
  s->sql("UPDATE jadwals SET paused_at = paused_at - interval '20 minutes' WHERE id = " + sql_text(id));
  const auto pausedAt = *timeutil::parse_pg_timestamp(column(id, "paused_at"));

  auto r = s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/resume");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(column(id, "status_ujian, paused_at IS NULL, tanggal"), "1|t|" + timeutil::local_date(timeutil::now_us()));
  const auto updatedAt = *timeutil::parse_pg_timestamp(column(id, "updated_at"));

  auto read = [&](const std::string& aid) {
    domain::SiswaUjian a;
    s->repo.SiswaUjianRepository->FindById(Context::background(), aid, a);
    return a;
  };
  const auto moved = read(running.Id);
  const auto shift = (updatedAt - pausedAt) / kSecond;  // whole seconds of the pause
  EXPECT_EQ(*timeutil::parse_local_datetime(moved.MulaiUjianShadow.value) / kSecond,
            *timeutil::parse_local_datetime(shadow) / kSecond + shift);
  EXPECT_NEAR(static_cast<double>(shift), 1200.0, 5.0);
  EXPECT_EQ(moved.MulaiUjian.value, shadow);  // the start itself stays
  EXPECT_EQ(moved.CreatedAt.value.us, updatedAt);

  const auto kept = read(done.Id);
  EXPECT_EQ(kept.MulaiUjianShadow.value, shadow);
  EXPECT_EQ(kept.CreatedAt.value.us, done.CreatedAt.value.us);
  const auto waiting = read(enrolled.Id);
  EXPECT_FALSE(waiting.MulaiUjianShadow.valid);
  EXPECT_EQ(waiting.CreatedAt.value.us, updatedAt);
}

// A finish holds its attempt when the resume comes: the resume waits for it, then leaves the
// closed attempt as the finish wrote it and shifts only the one still running.
TEST_F(JadwalRoutes, ResumeRacingAFinishLeavesTheAttemptClosed) {
  const std::string id = create(teacher);
  const auto now = timeutil::now_us();
  const std::string shadow = timeutil::local_datetime(now - 600 * kSecond);
  const auto finishing = s->attempt(id, s->peserta().Id, domain::kUjianStarted, now - 600 * kSecond, shadow);
  const auto running = s->attempt(id, s->peserta().Id, domain::kUjianStarted, now - 600 * kSecond, shadow);
  paused_twenty_minutes_ago(id);

  std::optional<HttpResponse> r;
  {
    locktest::LockHolder finish(s->db);
    finish.run("UPDATE siswa_ujians SET status_ujian = 3, selesai_ujian = 'closed', updated_at = now() WHERE id = " +
               sql_text(finishing.Id));
    ASSERT_TRUE(finish.release_once_waited({[&] { r = s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/resume"); }}))
        << "the resume never waited for the finish";
  }
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  const auto [closed, kept] = shifted(finishing.Id, shadow);
  EXPECT_EQ(closed.StatusUjian, domain::kUjianFinished);
  EXPECT_EQ(closed.SelesaiUjian.value, "closed");
  EXPECT_EQ(kept, 0.0);
  EXPECT_EQ(closed.CreatedAt.value.us, finishing.CreatedAt.value.us);
  const auto [moved, shift] = shifted(running.Id, shadow);
  EXPECT_EQ(moved.StatusUjian, domain::kUjianStarted);
  EXPECT_NEAR(shift, 1200.0, 5.0);
}

// Two resumes of one paused schedule at once: one resumes it and shifts its attempts once, the
// other finds it no longer paused.
TEST_F(JadwalRoutes, TwoResumesAtOnceShiftOnce) {
  const std::string id = create(teacher);
  const auto now = timeutil::now_us();
  const std::string shadow = timeutil::local_datetime(now - 600 * kSecond);
  const auto running = s->attempt(id, s->peserta().Id, domain::kUjianStarted, now - 600 * kSecond, shadow);
  paused_twenty_minutes_ago(id);

  std::optional<HttpResponse> r[2];
  {
    // Both requests get as far as the schedule's row and wait there together.
    locktest::LockHolder hold(s->db);
    hold.run("SELECT id FROM jadwals WHERE id = " + sql_text(id) + " FOR UPDATE");
    const auto resume = [&] { return s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/resume"); };
    ASSERT_TRUE(hold.release_once_waited({[&] { r[0] = resume(); }, [&] { r[1] = resume(); }}))
        << "the resumes never met at the schedule";
  }
  ASSERT_TRUE(r[0] && r[1]);
  int resumed = 0;
  for (const auto& one : r) {
    if (one->status == 200) {
      ++resumed;
    } else {
      EXPECT_EQ(message_of(*one), "jadwal yang diresume wajib berstatus paused");
    }
  }
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(column(id, "status_ujian, paused_at IS NULL"), "1|t");
  EXPECT_NEAR(shifted(running.Id, shadow).second, 1200.0, 5.0);
}

// An edit saved while a pause, a resume or a session switch of the same schedule commits: the
// other change goes first (the edit read the row before it), and the edit, which writes only its
// own columns, leaves the state, the pause and the session as the other wrote them. A later pause
// and resume shifts the running attempt by that pause alone.
TEST_F(JadwalRoutes, EditRacingAStateChangeKeepsIt) {
  struct Case {
    const char* name;
    const char* path;  // after /api/v1/jadwals/<id>
    const char* body;
    std::string after;  // status_ujian, paused_at IS NULL, sesi
  } cases[] = {
      {"pause", "/pause", "", "8|f|1"},
      {"resume", "/resume", "", "1|t|1"},
      {"sesi", "/sesi", R"({"sesi":3})", "1|t|3"},
  };
  const auto edit = R"({"alias":"Diubah","participant":"CP","banksoal_id":[")" + bank.Id +
                    R"("],"lama":30,"tanggal":"2030-08-01","waktu":"10:00"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create(teacher);
    const std::string shadow = timeutil::local_datetime(timeutil::now_us() - 600 * kSecond);
    const auto running = s->attempt(id, s->peserta().Id, domain::kUjianStarted, timeutil::now_us() - 600 * kSecond, shadow);
    if (std::string(c.name) == "resume")
      paused_twenty_minutes_ago(id);
    else
      s->sql("UPDATE jadwals SET status_ujian = 1 WHERE id = " + sql_text(id));

    std::optional<HttpResponse> op, edited;
    {
      locktest::LockHolder hold(s->db);
      hold.run("SELECT id FROM jadwals WHERE id = " + sql_text(id) + " FOR UPDATE");
      ASSERT_TRUE(release_in_order(
          hold, {[&] { op = s->as(teacher, "POST", "/api/v1/jadwals/" + id + c.path, c.body); },
                 [&] { edited = s->as(teacher, "PUT", "/api/v1/jadwals/" + id, edit); }}))
          << "the two never met at the schedule";
    }
    ASSERT_TRUE(op && edited);
    ASSERT_EQ(op->status, 200) << op->body;
    ASSERT_EQ(edited->status, 200) << edited->body;
    EXPECT_EQ(column(id, "status_ujian, paused_at IS NULL, sesi, alias, lama"), c.after + "|Diubah|1800");

    const double shiftedBy = std::string(c.name) == "resume" ? 1200.0 : 0.0;
    EXPECT_NEAR(shifted(running.Id, shadow).second, shiftedBy, 5.0);
    if (std::string(c.name) != "pause") {  // a pause of a moment, then its resume
      ASSERT_EQ(s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/pause")->status, 200);
      ASSERT_EQ(s->as(teacher, "POST", "/api/v1/jadwals/" + id + "/resume")->status, 200);
      EXPECT_NEAR(shifted(running.Id, shadow).second, shiftedBy, 5.0);
    }
  }
}

// Two adds of one number to a special list at once: the second waits for the first, finds the
// participant listed and is refused; he is listed once.
TEST_F(JadwalRoutes, TwoAddsOfOneNumberListItOnce) {
  const std::string id = create(teacher);
  const auto p = s->peserta();
  const auto add = R"({"jadwal_id":")" + id + R"(","no_ujian":[")" + p.NoUjian + R"("]})";
  std::optional<HttpResponse> r[2];
  {
    locktest::LockHolder hold(s->db);
    hold.run("SELECT pg_advisory_xact_lock(" + std::to_string(domain::kSpecialListLockClass) + ", hashtext(" +
             sql_text(id) + "))");
    ASSERT_TRUE(hold.release_once_waited({[&] { r[0] = s->as(teacher, "POST", "/api/v1/jadwals-peserta", add); },
                                          [&] { r[1] = s->as(teacher, "POST", "/api/v1/jadwals-peserta", add); }}))
        << "the adds never met at the list";
  }
  ASSERT_TRUE(r[0] && r[1]);
  int added = 0;
  for (const auto& one : r) {
    if (one->status == 200) {
      ++added;
      EXPECT_EQ(data_of(*one), boost::json::array());
    } else {
      EXPECT_EQ(message_of(*one), "peserta [" + p.NoUjian + "] telah ada di jadwal ujian");
    }
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(s->sql("SELECT count(*) FROM jadwals_peserta WHERE jadwal_id = " + sql_text(id)), "1");
}

// A new "SP" schedule or copy whose inquiry list is gone, unreadable or cannot be stored stands,
// and its answer says so instead of an empty success: an entry without a number for the whole
// list, "not stored" for each number whose row failed.
TEST_F(JadwalRoutes, SpecialListThatIsGoneIsAnswered) {
  const std::string src = create(teacher);
  const auto p1 = s->peserta();
  const auto p2 = s->peserta();
  // The database refuses p2's row, and with it the one statement that holds both rows.
  const dbtest::RefusingTrigger refuse("jadwals_peserta", "INSERT", "NEW.peserta_id = " + sql_text(p2.Id));
  struct Case {
    const char* name;
    bool duplicate;
    std::optional<std::string> cached;  // none: the key is not cached
    std::string answer;
  } cases[] = {
      {"copy, key gone", true, std::nullopt, R"([{"no_ujian":"","reason":"inquiry list not found"}])"},
      {"new, key gone", false, std::nullopt, R"([{"no_ujian":"","reason":"inquiry list not found"}])"},
      {"new, unreadable", false, "{not json", R"([{"no_ujian":"","reason":"inquiry list unreadable"}])"},
      {"new, not stored", false, "[\"" + p1.NoUjian + "\",\"nobody\",\"" + p2.NoUjian + "\"]",
       R"([{"no_ujian":"nobody","reason":"not found"},{"no_ujian":")" + p1.NoUjian +
           R"(","reason":"not stored"},{"no_ujian":")" + p2.NoUjian + R"(","reason":"not stored"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = util::NewULID();
    if (c.cached) s->repo.CacheGeneralRepository->Set(domain::kInquiryKeyPrefix + key, *c.cached);
    const std::string before = s->latest_of(teacher);
    auto r = c.duplicate
                 ? s->as(teacher, "POST", "/api/v1/jadwals/duplicate",
                         R"({"id":")" + src + R"(","inquiry_key":")" + key + R"("})")
                 : s->as(teacher, "POST", "/api/v1/jadwals",
                         R"({"alias":"Susulan","participant":"SP","banksoal_id":[")" + bank.Id +
                             R"("],"lama":90,"tanggal":"2030-07-15","waktu":"07:30","inquiry_key":")" + key + R"("})");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(boost::json::serialize(data_of(*r)), c.answer);
    const std::string made = s->latest_of(teacher);
    ASSERT_NE(made, before);  // the schedule stands
    EXPECT_EQ(column(made, "participant"), "SP");
    EXPECT_EQ(s->sql("SELECT count(*) FROM jadwals_peserta WHERE jadwal_id = " + sql_text(made)), "0");
  }
}

TEST_F(JadwalRoutes, Lists) {
  const std::string mine = create(teacher, R"(,"group_id":["missing"])");
  s->sql("DELETE FROM banksoals WHERE id = " + sql_text(bank.Id));  // a deleted bank is left out
  auto list = data_of(*s->as(head, "GET", "/api/v1/jadwals?author=" + teacher.id + "&status=x"));
  ASSERT_EQ(list.as_array().size(), 1u) << list;
  const auto& d = list.at(0);
  EXPECT_EQ(d.at("id"), boost::json::value(mine));
  EXPECT_EQ(d.at("lama"), boost::json::value(5400));
  EXPECT_EQ(d.at("banksoal"), boost::json::array());
  EXPECT_EQ(d.at("group"), boost::json::array());
  EXPECT_EQ(d.at("event_id"), boost::json::value(""));
  EXPECT_TRUE(d.at("mulai_sesi").is_null());
  EXPECT_EQ(d.at("author_name"), boost::json::value("Admin " + s->sql("SELECT role FROM users WHERE id = " +
                                                                      sql_text(teacher.id))));
  EXPECT_EQ(data_of(*s->as(head, "GET", "/api/v1/jadwals?author=" + teacher.id + "&status=1")), boost::json::array());
  EXPECT_EQ(data_of(*s->as(head, "GET", "/api/v1/jadwals?author=" + teacher.id + "&start_date=2030-07-15&end_date="
                                                                                 "2030-07-15"))
                .as_array()
                .size(),
            1u);

  // A teacher sees his own schedules only, whatever "author" says.
  create(other);
  Context ctx;
  ctx.set_value(dto::kUserKey, dto::UserData{teacher.id, "", "", domain::kRoleTeacher, {}});
  dto::QueryJadwal q;
  q.CreatedBy = other.id;
  const auto own = s->svc.JadwalService->Index(ctx, q);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Id, mine);
  EXPECT_EQ(s->svc.JadwalService->Count(ctx, {}), 1);
  EXPECT_EQ(s->svc.JadwalService->Select(ctx).size(), 1u);
}

}  // namespace
