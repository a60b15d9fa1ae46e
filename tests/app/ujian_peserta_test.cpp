// The participant's road into an exam over its routes: today's list by the exam access rule,
// enrolment (token, scope, bank, session, duplicates), the inquiry and the start, the parts of a
// blueprint exam and the finish.
#include <gtest/gtest.h>

#include <thread>

#include "app/exam_entry_fixture.hpp"
#include "util/key_guard.hpp"

namespace cbt::entrytest {
namespace {

// Times here are 64-bit microseconds, so 24 * 60 * kMinute is one day: 86,400,000,000, far beyond
// what a 32-bit int holds.
constexpr std::int64_t kMinute = 60LL * 1000000;

// Every test gets its own server, one participant and that participant's login token. The helpers
// send requests as that participant and read or plant rows through SQL, so a test can compare what
// a route answers with what the table holds.
class UjianPeserta : public ::testing::Test {
 protected:
  // The order matters: the participant must exist before the device, and the device before the
  // token. lock_tokens() is virtual and is asked here rather than in a constructor, so a derived
  // fixture's override takes effect.
  void SetUp() override {
    CBT_REQUIRE_DB();
    srv = std::make_unique<EntryServer>(Options{.token_lock = lock_tokens()});
    p = srv->peserta("siswa");
    token = srv->token(p, srv->device("siswa").DeviceId);
    ASSERT_FALSE(token.empty());
  }
  virtual bool lock_tokens() const { return false; }

  // Today's entries of this process's schedules, by schedule id (other test processes share the
  // table of schedules).
  std::map<std::string, boost::json::object> today() {
    // The helper returns a map, so it can't use ASSERT, which needs a void function. EXPECT
    // records the failure and the code runs on.
    auto r = srv->as(token, "GET", "/api/v1/ujian-peserta/jadwal");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    std::map<std::string, boost::json::object> out;
    // With no answer this becomes a null value, which is not an array, so the caller gets an empty
    // map instead of a dereferenced empty optional.
    auto d = r ? data_of(*r) : boost::json::value();
    if (!d.is_array()) return out;
    // rfind with position 0 can match only at the start of the alias, so this is a "begins with"
    // check on the prefix.
    for (const auto& e : d.get_array())
      if (std::string(e.at("alias").get_string()).rfind(srv->prefix, 0) == 0)
        out[std::string(e.at("id").get_string())] = e.as_object();
    return out;
  }
  // Left out, the typed code goes to the server as an empty string, which is enough for schedules
  // that ask for no token.
  std::optional<HttpResponse> enroll(const std::string& jadwalId, const std::string& typed = "") {
    return srv->as(token, "POST", "/api/v1/ujian-peserta/enroll", json::to_json(dto::EnrollReq{jadwalId, typed}));
  }
  // The count comes back as text, so callers compare it with "0" or "1".
  std::string attempts_of(const std::string& jadwalId) {
    return test::run_sql("SELECT count(*) FROM siswa_ujians WHERE peserta_id = " + sql_text(p.Id) +
                         " AND jadwal_id = " + sql_text(jadwalId));
  }
  // Plants an attempt directly, past the enrolment checks, so that a test can choose its status
  // and age. The one moment createdUs is written twice: as local time for the start and as UTC for
  // created_at. The bank id 'b' is only a filler. In these tests status 0 is enrolled, 1 started
  // and 3 finished.
  std::string attempt(const std::string& jadwalId, int status, std::int64_t createdUs) {
    const std::string id = util::NewUUID();
    test::run_sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, mulai_ujian_shadow, status_ujian, "
                  "created_at, updated_at) VALUES (" +
                  sql_text(id) + ", " + sql_text(p.Id) + ", " + sql_text(jadwalId) + ", 'b', " +
                  sql_text(timeutil::local_datetime(createdUs)) + ", " + std::to_string(status) + ", " +
                  sql_text(timeutil::pg_utc(createdUs)) + ", now())");
    return id;
  }

  std::unique_ptr<EntryServer> srv;
  domain::Peserta p;
  std::string token;
};

// Nine schedules are saved and four must be listed: open, viasub, listedsub and specialmine. The
// other five each break one condition: the date, the status, the bank, the group depth or the
// special list.
TEST_F(UjianPeserta, TodaysListFollowsTheAccessRule) {
  const std::string fits = srv->bank("fits");
  const std::string otherFaith = srv->bank("faith", "KRS");
  // The bank that does not fit stands first, so the schedule is listed only if the search goes on
  // to the later banks. The last argument makes the entry report token as true.
  auto open = srv->jadwal("open", {otherFaith, fits}, true);
  srv->save(open);
  auto tomorrow = srv->jadwal("tomorrow", {fits});
  tomorrow.Tanggal = timeutil::local_date(timeutil::now_us() + 24 * 60 * kMinute);
  srv->save(tomorrow);
  auto paused = srv->jadwal("paused", {fits});
  paused.StatusUjian = domain::kJadwalPaused;
  srv->save(paused);
  // Its only bank is for another faith, so nothing in it fits this participant.
  auto noBank = srv->jadwal("nobank", {otherFaith});
  srv->save(noBank);
  // The second argument is the parent: g holds g1, while h holds h1, which holds h11. The
  // participant joins g1 and h11, one and two levels below the groups that viasub and viadeep
  // list.
  const std::string g = srv->group("g"), g1 = srv->group("g1", g);
  const std::string h = srv->group("h"), h1 = srv->group("h1", h), h11 = srv->group("h11", h1);
  auto viaSub = srv->jadwal("viasub", {fits});
  viaSub.GroupIds = NullString(json::to_json(std::vector<std::string>{g}));
  srv->save(viaSub);
  auto viaDeep = srv->jadwal("viadeep", {fits});
  viaDeep.GroupIds = NullString(json::to_json(std::vector<std::string>{h}));
  srv->save(viaDeep);
  srv->member(h11, p.Id);
  auto listedSub = srv->jadwal("listedsub", {fits});
  // An id that belongs to no group stands beside the real one and must not spoil the match on g1.
  listedSub.GroupIds = NullString(json::to_json(std::vector<std::string>{g1, "nope"}));
  srv->save(listedSub);
  srv->member(g1, p.Id);
  auto special = srv->jadwal("special", {fits});
  special.Participant = domain::kParticipantSpecial;
  srv->save(special);
  auto specialMine = srv->jadwal("specialmine", {fits});
  specialMine.Participant = domain::kParticipantSpecial;
  srv->save(specialMine);
  // A special schedule is opened to a participant by a row in jadwals_peserta. The schedule
  // "special" gets no such row and must stay hidden.
  test::run_sql("INSERT INTO jadwals_peserta (id, jadwal_id, peserta_id) VALUES (" + sql_text(util::NewUUID()) + ", " +
                sql_text(specialMine.Id) + ", " + sql_text(p.Id) + ")");

  auto list = today();
  EXPECT_EQ(list.size(), 4u);
  ASSERT_TRUE(list.count(open.Id));
  const auto& e = list[open.Id];
  std::vector<std::string> keys;
  for (const auto& kv : e) keys.emplace_back(kv.key());
  // boost::json::object keeps the order of insertion, so this fixes the order of the fields as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "active", "alias", "tanggal", "mulai", "token", "allow", "status"}));
  EXPECT_FALSE(e.at("active").as_bool());
  EXPECT_TRUE(e.at("allow").as_bool());
  EXPECT_TRUE(e.at("token").as_bool());
  // -1 stands for "no attempt yet", since 0 is already the status of an enrolled attempt.
  EXPECT_EQ(e.at("status").as_int64(), -1);
  EXPECT_TRUE(list.count(viaSub.Id)) << "a member of a direct sub-group of a listed group";
  EXPECT_TRUE(list.count(listedSub.Id));
  EXPECT_FALSE(list.count(viaDeep.Id)) << "a sub-group of a sub-group does not count";
  EXPECT_TRUE(list.count(specialMine.Id));
  EXPECT_FALSE(list.count(special.Id));
  EXPECT_FALSE(list.count(tomorrow.Id));
  EXPECT_FALSE(list.count(paused.Id));
  EXPECT_FALSE(list.count(noBank.Id));
}

// With the exam cache on, the active schedules are read once per cache life.
TEST(UjianPesertaCache, ActiveSchedulesComeFromTheExamCacheWhileItLives) {
  CBT_REQUIRE_DB();
  // The cache must be switched on when the server is built, so this test makes its own instead of
  // using the fixture.
  EntryServer srv(Options{.cache_in_exam = true});
  auto p = srv.peserta("cache");
  const std::string token = srv.token(p, srv.device("cache").DeviceId);
  const std::string b = srv.bank("cache");
  auto first = srv.jadwal("cache-1", {b});
  srv.save(first);
  auto listed = [&](const std::string& id) {
    auto r = srv.as(token, "GET", "/api/v1/ujian-peserta/jadwal");
    return r && r->status == 200 && r->body.find(id) != std::string::npos;
  };
  // This first read also fills the cache. Without it the second schedule would be read fresh and
  // the next check would fail.
  EXPECT_TRUE(listed(first.Id));
  auto second = srv.jadwal("cache-2", {b});
  srv.save(second);
  EXPECT_FALSE(listed(second.Id)) << "served from the cached list";
  srv.repo.CacheExamRepository->Delete("exam_cache_active_schedule");  // as the 15 s window would
  EXPECT_TRUE(listed(second.Id));
}

// All three schedules are for today, so the differences in the list come from the attempts:
// started stays although its group would shut him out, while finished and yesterday's unstarted
// attempt take their schedules off the list.
TEST_F(UjianPeserta, AttemptsDecideTheirEntries) {
  const std::string b = srv->bank("att");
  auto started = srv->jadwal("started", {b});
  started.GroupIds = NullString(json::to_json(std::vector<std::string>{"a-group-he-is-not-in"}));
  srv->save(started);
  auto finished = srv->jadwal("finished", {b});
  srv->save(finished);
  auto stale = srv->jadwal("stale", {b});
  srv->save(stale);
  const std::int64_t now = timeutil::now_us();
  attempt(started.Id, 1, now);
  attempt(finished.Id, 3, now);
  attempt(stale.Id, 0, now - 24 * 60 * kMinute);
  auto list = today();
  ASSERT_TRUE(list.count(started.Id)) << "an attempt counts whatever the groups say";
  EXPECT_TRUE(list[started.Id].at("active").as_bool());
  EXPECT_TRUE(list[started.Id].at("allow").as_bool());
  EXPECT_EQ(list[started.Id].at("status").as_int64(), 1);
  EXPECT_FALSE(list.count(finished.Id));
  EXPECT_FALSE(list.count(stale.Id));
}

TEST_F(UjianPeserta, EnrolmentOpensFifteenMinutesBeforeTheStart) {
  const std::string b = srv->bank("soon");
  // One reading of the clock serves both starts and the midnight check, which looks 21 minutes
  // ahead to cover the later start at 20.
  const std::int64_t now = timeutil::now_us();
  // Both starts must fall on today for the case to mean anything.
  if (timeutil::local_date(now + 21 * kMinute) != timeutil::local_date(now)) GTEST_SKIP() << "too close to midnight";
  auto soon = srv->jadwal("soon", {b});
  // substr(11, 5) cuts HH:MM out of "YYYY-MM-DD HH:MM:SS" and so drops the seconds. At 10:00:50
  // the sum is 10:15:20, stored as 10:15, which is 14 min 10 s away. The cut only brings a start
  // nearer, so this one stays inside 15 minutes.
  soon.Mulai = timeutil::local_datetime(now + 14 * kMinute + 30 * 1000000).substr(11, 5);
  srv->save(soon);
  auto later = srv->jadwal("later", {b});
  // The dropped seconds take less than a minute off, so this start is still more than 19 minutes
  // away and outside the mark.
  later.Mulai = timeutil::local_datetime(now + 20 * kMinute).substr(11, 5);
  srv->save(later);
  auto list = today();
  ASSERT_TRUE(list.count(soon.Id) && list.count(later.Id));
  EXPECT_TRUE(list[soon.Id].at("allow").as_bool());
  EXPECT_FALSE(list[later.Id].at("allow").as_bool());

  // Enrolment itself does not apply the mark; the inquiry says the start has not passed.
  auto r = enroll(later.Id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto q = srv->as(token, "GET", "/api/v1/ujian-peserta/inquiry");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->status, 200) << q->body;
  EXPECT_FALSE(data_of(*q).at("can_start").as_bool());
  auto s = srv->as(token, "GET", "/api/v1/ujian-peserta/start");
  ASSERT_TRUE(s);
  // The start route does apply the time: with the start still ahead it refuses, although the
  // enrolment went through.
  EXPECT_EQ(s->status, 500);
  EXPECT_EQ(message_of(*s), "Entry not found");
}

TEST_F(UjianPeserta, EnrolInquireStartAndFinish) {
  // The KRS bank does not fit and comes first, so enrolment has to pick the second one. The query
  // on the new row checks this by the bank's code, prefix plus "-road".
  auto j = srv->jadwal("road", {srv->bank("road-krs", "KRS"), srv->bank("road")});
  j.MinTest = 45;
  srv->save(j);
  auto bad = srv->as(token, "POST", "/api/v1/ujian-peserta/enroll", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Bad Request");

  auto r = enroll(j.Id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find(R"("data":"")"), std::string::npos);
  // In PostgreSQL joining NULL with || makes the whole text NULL, hence the coalesce around token.
  // The expected line reads: status 0, part 1, no token stored, the right bank.
  EXPECT_EQ(test::run_sql("SELECT status_ujian || '|' || last_part || '|' || coalesce(token, '<null>') || '|' || "
                          "(banksoal_id = (SELECT id FROM banksoals WHERE kode_banksoal = " +
                          sql_text(srv->prefix + "-road") + ")) FROM siswa_ujians WHERE peserta_id = " + sql_text(p.Id)),
            "0|1|<null>|true");
  // Twice: success, still one attempt.
  EXPECT_EQ(enroll(j.Id)->status, 200);
  EXPECT_EQ(attempts_of(j.Id), "1");

  // The sheet routes without a running attempt.
  auto next = srv->as(token, "POST", "/api/v1/ujian-peserta/next-part", "{}");
  ASSERT_TRUE(next);
  // An enrolled attempt at status 0 is not yet running, so moving to the next part is refused as
  // if there were no exam.
  EXPECT_EQ(next->status, 500);
  EXPECT_EQ(message_of(*next), "ujian tidak ditemukan, silakan kembali ke halaman sebelumnya");

  auto q = srv->as(token, "GET", "/api/v1/ujian-peserta/inquiry");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->status, 200) << q->body;
  // Matching the whole object fixes field order and types. The duration is in seconds: 5400 is 90
  // minutes, the same number the start later writes to sisa_waktu.
  EXPECT_NE(q->body.find(R"("data":{"alias":")" + j.Alias + R"(","tanggal":")" + j.Tanggal + R"(","waktu":")" +
                         j.Mulai + R"(","durasi":5400,"status":0,"can_start":true})"),
            std::string::npos)
      << q->body;
  for (int i = 0; i < 2; ++i) {  // a second start changes nothing
    auto s = srv->as(token, "GET", "/api/v1/ujian-peserta/start");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200) << s->body;
  }
  // Read after both starts: the attempt is running, has its full 5400 seconds left, and the two
  // start columns agree.
  EXPECT_EQ(test::run_sql("SELECT status_ujian || '|' || sisa_waktu || '|' || (mulai_ujian = mulai_ujian_shadow) "
                          "FROM siswa_ujians WHERE peserta_id = " +
                          sql_text(p.Id)),
            "1|5400|true");

  // 44 minutes 50 seconds in (a margin for a slow machine): too early; 45 minutes: closed.
  auto shift = [&](std::int64_t ago) {
    test::run_sql("UPDATE siswa_ujians SET mulai_ujian_shadow = " +
                  sql_text(timeutil::local_datetime(timeutil::now_us() - ago)) + " WHERE peserta_id = " + sql_text(p.Id));
  };
  shift(44 * kMinute + 50 * 1000000);
  auto early = srv->as(token, "POST", "/api/v1/ujian-peserta/finish", "ignored");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(message_of(*early), "ujian tidak bisa diselesaikan, waktu pengerjaan belum 45 menit");
  // A refused finish must stop before the closing service is reached. After the accepted one the
  // count is 1.
  EXPECT_EQ(srv->closing->calls, 0);
  // One second past the 45 minutes of MinTest, so the check does not hang on the exact boundary.
  shift(45 * kMinute + 1000000);
  auto done = srv->as(token, "POST", "/api/v1/ujian-peserta/finish");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(srv->closing->calls, 1);
  // Finished: enrolling again keeps the attempt; the inquiry finds nothing.
  EXPECT_EQ(enroll(j.Id)->status, 200);
  EXPECT_EQ(attempts_of(j.Id), "1");
  auto none = srv->as(token, "GET", "/api/v1/ujian-peserta/inquiry");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(message_of(*none), "ujian tidak ditemukan, silakan kembali ke halaman sebelumnya");
}

// Each schedule breaks one rule of enrolment. The message tells which kind of rule refused, and no
// refusal may leave an attempt behind.
TEST_F(UjianPeserta, EnrolmentRefusals) {
  const std::string b = srv->bank("ref");
  auto special = srv->jadwal("ref-sp", {b});
  special.Participant = domain::kParticipantSpecial;
  srv->save(special);
  auto grouped = srv->jadwal("ref-cp", {b});
  // The group is real but has no members, so the participant is outside it.
  grouped.GroupIds = NullString(json::to_json(std::vector<std::string>{srv->group("ref")}));
  srv->save(grouped);
  auto paused = srv->jadwal("ref-paused", {b});
  paused.StatusUjian = domain::kJadwalPaused;
  srv->save(paused);
  auto tomorrow = srv->jadwal("ref-tomorrow", {b});
  tomorrow.Tanggal = timeutil::local_date(timeutil::now_us() + 24 * 60 * kMinute);
  srv->save(tomorrow);
  auto faith = srv->jadwal("ref-faith", {srv->bank("ref-faith", "KRS")});
  srv->save(faith);
  // The participant has no session row for this event, so he is not let into its session.
  auto event = srv->jadwal("ref-event", {b});
  event.EventId = NullString(util::NewUUID());
  srv->save(event);
  auto session2 = srv->jadwal("ref-sesi", {b});
  session2.Sesi = 2;
  srv->save(session2);
  auto eventSesi0 = srv->jadwal("ref-event0", {b});
  eventSesi0.EventId = NullString(util::NewUUID());
  eventSesi0.Sesi = 0;
  srv->save(eventSesi0);

  const std::string notFound = "ujian tidak ditemukan, silakan kembali ke halaman sebelumnya";
  const std::string sesi = "Anda belum diperbolehkan untuk memasuki ujian pada sesi ini";
  // A random id gets the same answer as a schedule that is paused, for tomorrow or closed to him;
  // only a missing bank and a wrong session have messages of their own.
  const std::vector<std::pair<std::string, std::string>> cases{
      {special.Id, notFound},  {grouped.Id, notFound}, {paused.Id, notFound},
      {tomorrow.Id, notFound}, {util::NewUUID(), notFound}, {faith.Id, "banksoal tidak ditemukan"},
      {event.Id, sesi},        {session2.Id, sesi},
  };
  for (const auto& [id, message] : cases) {
    auto r = enroll(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << id;
    EXPECT_EQ(message_of(*r), message) << id;
    EXPECT_EQ(attempts_of(id), "0");
  }
  EXPECT_EQ(enroll(eventSesi0.Id)->status, 200) << "no session row counts as session 0";
}

// Sixteen calls for the same participant and schedule run at once. Each must end in success or in
// the race error, and the table must hold exactly one attempt however they interleave.
TEST_F(UjianPeserta, ConcurrentEnrolmentsMakeOneAttempt) {
  auto j = srv->jadwal("race", {srv->bank("race")});
  srv->save(j);
  constexpr int kCalls = 16;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, raced{0}, other{0};
  // A starting gate: the threads spin until it opens, so the early ones don't finish before the
  // last is created.
  std::atomic<bool> go{false};
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto r = enroll(j.Id);
      if (r && r->status == 200)
        ++ok;
      else if (r && message_of(*r) == domain::ErrRaceConditionError.what())
        ++raced;
      else
        ++other;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, 0);
  // How many succeed depends on timing, since a call that comes after the first has finished is a
  // plain repeat and gets 200. Only the sum is fixed.
  EXPECT_EQ(ok + raced, kCalls);
  EXPECT_EQ(attempts_of(j.Id), "1");
}

TEST(KeyGuard, RefusesTheSecondHolderUntilTheFirstLetsGo) {
  util::KeyGuard g;
  {
    // The key is held as long as the returned object lives, here to the end of the block.
    auto a = g.try_take("enroll:p1");
    ASSERT_TRUE(a);
    EXPECT_FALSE(g.try_take("enroll:p1"));
    // Another action or another participant is another key and is free. These results are
    // temporaries, so each key is given back at the end of its own statement.
    EXPECT_TRUE(g.try_take("finish:p1"));
    EXPECT_TRUE(g.try_take("enroll:p2"));
  }
  EXPECT_TRUE(g.try_take("enroll:p1"));
  try {
    // The throw unwinds the stack and destroys held, which gives the key back.
    auto held = g.try_take("k");
    throw std::runtime_error("way out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.try_take("k")) << "given back on an exception too";
}

TEST_F(UjianPeserta, PartsMoveForwardUpToTheLastAndReleaseAtOnce) {
  const std::string c = util::NewUUID();
  // The number of parts comes from the competence, here 3, and the bank is tied to it by the last
  // argument of bank().
  test::run_sql("INSERT INTO competences (id, code, name, total_part, created_by) VALUES (" + sql_text(c) + ", " +
                sql_text(srv->prefix + "-c") + ", 'Kompetensi', 3, 'admin-1')");
  auto j = srv->jadwal("parts", {srv->bank("parts", "", "", c)});
  srv->save(j);
  ASSERT_EQ(enroll(j.Id)->status, 200);
  ASSERT_EQ(srv->as(token, "GET", "/api/v1/ujian-peserta/inquiry")->status, 200);
  ASSERT_EQ(srv->as(token, "GET", "/api/v1/ujian-peserta/start")->status, 200);
  // Gives "part|in transition|transition has a start time" as one text, for example "2|true|true".
  auto state = [&] {
    return test::run_sql("SELECT last_part || '|' || transition_state || '|' || (transition_start > 0) FROM "
                         "siswa_ujians WHERE peserta_id = " +
                         sql_text(p.Id));
  };
  // Enrolment leaves the attempt at part 1, so the calls lead to 2 and 3. The third call still
  // succeeds but stays at 3, the last part.
  for (const std::string want : {"2|true|true", "3|true|true", "3|true|true"}) {
    auto r = srv->as(token, "POST", "/api/v1/ujian-peserta/next-part");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(state(), want);
  }
  auto rel = srv->as(token, "POST", "/api/v1/ujian-peserta/release-transition");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->status, 200);
  // The release clears the flag and the start time and leaves the part as it is.
  EXPECT_EQ(state(), "3|false|false");
}

// Token schedules: the typed code must be the token in force, exactly, and valid.
class UjianPesertaToken : public UjianPeserta {
 protected:
  // The tests on this fixture delete and expire all rows of tokens, not just their own, so the
  // server is built with token_lock set.
  bool lock_tokens() const override { return true; }
  void TearDown() override {
    // srv is still null if SetUp ended before the server was built.
    if (srv) test::try_sql("DELETE FROM tokens;");
  }
};

TEST_F(UjianPesertaToken, TypedTokenMustBeTheValidTokenInForce) {
  test::run_sql("DELETE FROM tokens;");
  auto j = srv->jadwal("tok", {srv->bank("tok")}, true);
  srv->save(j);
  auto none = enroll(j.Id, "ABCD");
  ASSERT_TRUE(none);
  EXPECT_EQ(message_of(*none), "tidak ditemukan token valid, hubungi administrator untuk generate token");

  // The lifetime has to be set before Generate, so that the new token is made under it.
  srv->settings->put("TOKEN_EXPIRED", "3600");
  srv->svc.TokenService->Generate(Context::background());
  const auto t = srv->helper.TokenHelper->GetToken(Context::background());
  std::string lower = t.Token;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool hasLetter = lower != t.Token;
  for (const std::string& typed : {std::string(""), t.Token + " ", hasLetter ? lower : std::string("????")}) {
    auto r = enroll(j.Id, typed);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << typed;
    EXPECT_EQ(message_of(*r), "token yang dimasukkan tidak valid") << typed;
  }
  EXPECT_EQ(attempts_of(j.Id), "0");

  // Switched off, the token gets the "not valid" message, the same as a wrong code. An empty table
  // or an expired token gives the "no valid token" message instead.
  test::run_sql("UPDATE tokens SET status = 0 WHERE id = " + sql_text(t.Id));
  EXPECT_EQ(message_of(*enroll(j.Id, t.Token)), "token yang dimasukkan tidak valid");
  test::run_sql("UPDATE tokens SET status = 1 WHERE id = " + sql_text(t.Id));

  auto ok = enroll(j.Id, t.Token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(test::run_sql("SELECT token FROM siswa_ujians WHERE jadwal_id = " + sql_text(j.Id)), t.Token);
  // The administrators' list counts the use.
  auto list = srv->admin("GET", "/api/v1/tokens", "0012A");
  ASSERT_TRUE(list);
  // The refused tries above do not count as uses; only the enrolment that stored the token does.
  EXPECT_EQ(data_of(*list).at(0).at("total_use").as_int64(), 1);

  test::run_sql("UPDATE tokens SET expired_at = now() - interval '1 second'");
  // A new schedule is needed, because enrolling again in the first one, which already has an
  // attempt, would not show whether the token is checked.
  auto j2 = srv->jadwal("tok2", {srv->bank("tok2")}, true);
  srv->save(j2);
  EXPECT_EQ(message_of(*enroll(j2.Id, t.Token)), "tidak ditemukan token valid, hubungi administrator untuk generate token");
}

}  // namespace
}  // namespace cbt::entrytest
