// The attempts table: the running-attempt rule, the index it runs on, and the administrators' page.
#include <gtest/gtest.h>

#include "app/jadwal_fixture.hpp"

namespace {

using namespace cbt;
using namespace cbt::jadwaltest;

constexpr std::int64_t kSecond = 1000000;

class SiswaUjianRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<JadwalServer>();
    author = s->author_id();
  }
  domain::SiswaUjian running(const std::string& pesertaId) {
    domain::SiswaUjian out;
    s->repo.SiswaUjianRepository->FindActiveLatestByPesertaId(Context::background(), pesertaId, out);
    return out;
  }
  // A whole attempt written back as every writer of the table does: in a transaction that locked
  // the row first.
  void write_back(const domain::SiswaUjian& rec) {
    const Context bg = Context::background();
    domain::Tx tx = s->repo.DbRepository->Begin(bg);
    domain::SiswaUjian locked;
    s->repo.SiswaUjianRepository->FindByIdForUpdateTx(bg, tx, rec.Id, locked);
    ASSERT_EQ(locked.Id, rec.Id);
    s->repo.SiswaUjianRepository->UpdateTx(bg, tx, rec);
    tx.Commit();
  }
  std::unique_ptr<JadwalServer> s;
  std::string author;
};

// Started, on an active schedule, created during local today: found; a pause, a finish, an
// earlier day or the very first instant of today hide it.
TEST_F(SiswaUjianRepository, RunningAttemptRule) {
  const auto now = timeutil::now_us();
  const auto today = domain::LocalDayOf(now);
  auto active = s->jadwal(author, {}, domain::kJadwalActive);
  const auto p = s->peserta();
  auto a = s->attempt(active.Id, p.Id, domain::kUjianStarted, now - kSecond);
  EXPECT_EQ(running(p.Id).Id, a.Id);

  active.StatusUjian = domain::kJadwalPaused;
  s->rewrite(active);
  EXPECT_EQ(running(p.Id).Id, "");
  active.StatusUjian = domain::kJadwalActive;
  s->rewrite(active);

  a.StatusUjian = domain::kUjianFinished;
  write_back(a);
  EXPECT_EQ(running(p.Id).Id, "");

  // One attempt per participant and schedule: each hidden one sits at a schedule of its own.
  const auto q = s->peserta();
  auto elsewhere = [&] { return s->jadwal(author, {}, domain::kJadwalActive).Id; };
  s->attempt(elsewhere(), q.Id, domain::kUjianStarted, today.StartUs - kSecond);  // yesterday
  s->attempt(elsewhere(), q.Id, domain::kUjianStarted, today.StartUs);            // exactly midnight
  s->attempt(elsewhere(), q.Id, domain::kUjianEnrolled, now - kSecond);           // not started
  EXPECT_EQ(running(q.Id).Id, "");

  // Two running attempts: the later update wins.
  auto other = s->jadwal(author, {}, domain::kJadwalActive);
  auto first = s->attempt(active.Id, q.Id, domain::kUjianStarted, now - 5 * kSecond);
  auto second = s->attempt(other.Id, q.Id, domain::kUjianStarted, now - 4 * kSecond);
  EXPECT_EQ(running(q.Id).Id, second.Id);
  first.UpdatedAt = at(now);
  write_back(first);
  EXPECT_EQ(running(q.Id).Id, first.Id);
}

TEST_F(SiswaUjianRepository, LocalDayEndsAtTheNextMidnight) {
  const auto now = timeutil::now_us();
  const auto day = domain::LocalDayOf(now);
  EXPECT_LE(day.StartUs, now);
  EXPECT_GT(day.EndUs, now);
  EXPECT_EQ(timeutil::local_datetime(day.StartUs).substr(11), "00:00:00");
  EXPECT_EQ(timeutil::local_datetime(day.EndUs).substr(11), "00:00:00");
  EXPECT_EQ(timeutil::local_date(day.EndUs - 1), timeutil::local_date(now));
  // An attempt created in the last minute of the day still counts (not only before 23:59:00).
  auto active = s->jadwal(author, {}, domain::kJadwalActive);
  const auto p = s->peserta();
  if (day.EndUs - 30 * kSecond < now) GTEST_SKIP() << "too close to midnight";
  auto late = s->attempt(active.Id, p.Id, domain::kUjianStarted, now);
  late.CreatedAt = at(day.EndUs - 30 * kSecond);
  write_back(late);
  EXPECT_EQ(running(p.Id).Id, late.Id);
}

// The hottest statement of the server runs on the running-attempt index, not on a scan of the
// attempts table: a table of many finished attempts of many participants, as after a few exam days.
TEST_F(SiswaUjianRepository, RunningAttemptUsesAnIndex) {
  const auto j = s->jadwal(author, {}, domain::kJadwalActive);
  const std::string prefix = dbtest::uniq("plan");
  // Ten attempts per participant, each at a schedule of its own (one attempt per participant and
  // schedule), all named after j for the clean-up.
  s->sql("INSERT INTO siswa_ujians (id, peserta_id, jadwal_id, banksoal_id, status_ujian, created_at, updated_at) "
         "SELECT " + sql_text(prefix) + " || g, " + sql_text(prefix) + " || (g % 500), " + sql_text(j.Id) +
         " || '/' || (g / 500), 'b', CASE WHEN g % 50 = 0 THEN 1 ELSE 3 END, now() - (g || ' minutes')::interval, "
         "now() FROM generate_series(1, 5000) g");
  s->sql("ANALYZE siswa_ujians");
  auto plan = s->sql(
      "EXPLAIN SELECT s.id FROM siswa_ujians s JOIN jadwals j ON j.id = s.jadwal_id WHERE j.status_ujian = 1 AND "
      "s.peserta_id = " + sql_text(prefix + "7") + " AND s.status_ujian = 1 AND s.created_at > now() - interval "
      "'1 day' AND s.created_at < now() ORDER BY s.updated_at DESC LIMIT 1");
  s->sql("DELETE FROM siswa_ujians WHERE starts_with(jadwal_id, " + sql_text(j.Id) + ")");
  EXPECT_NE(plan.find("siswa_ujians_running_idx"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan on siswa_ujians"), std::string::npos) << plan;
}

TEST_F(SiswaUjianRepository, PaginateFiltersAndPages) {
  const auto j = s->jadwal(author);
  const auto now = timeutil::now_us();
  std::vector<domain::Peserta> people;
  for (int i = 0; i < 30; ++i) {
    people.push_back(s->peserta(dbtest::uniq(i == 3 ? "X%12" : "NU")));
    s->attempt(j.Id, people.back().Id, i % 2 ? domain::kUjianStarted : domain::kUjianEnrolled, now - i * kSecond);
  }
  dto::QuerySiswaUjian q;
  q.JadwalId = j.Id;
  q.Pagination.Page = 2;
  q.Pagination.PerPage = 25;
  auto page = s->repo.SiswaUjianRepository->Paginate(Context::background(), q);
  EXPECT_EQ(page.Total, 30);
  EXPECT_EQ(page.From, 26);
  EXPECT_EQ(page.To, 30);
  EXPECT_EQ(page.LastPage, 2);
  ASSERT_EQ(page.Data.size(), 5u);
  EXPECT_EQ(page.Data.back().PesertaId, people.back().Id);  // oldest last

  q.Pagination.Page = 1;
  q.Status = domain::kUjianEnrolled;
  EXPECT_EQ(s->repo.SiswaUjianRepository->Paginate(Context::background(), q).Total, 15);

  // The fragment is matched literally: "%" is no wildcard.
  q.Status = -1;
  q.Peserta = "X%12";
  auto found = s->repo.SiswaUjianRepository->Paginate(Context::background(), q);
  ASSERT_EQ(found.Data.size(), 1u);
  EXPECT_EQ(found.Data[0].PesertaId, people[3].Id);
  q.Peserta = "X_12";
  EXPECT_EQ(s->repo.SiswaUjianRepository->Paginate(Context::background(), q).Total, 0);

  // A participant in a group and its sub-group is listed and counted once.
  q.Peserta.clear();
  const auto g = s->group();
  const auto sub = s->group(g.Id);
  s->member(g.Id, people[0].Id);
  s->member(sub.Id, people[0].Id);
  s->member(sub.Id, people[1].Id);
  q.GroupId = {g.Id, sub.Id};
  auto grouped = s->repo.SiswaUjianRepository->Paginate(Context::background(), q);
  EXPECT_EQ(grouped.Total, 2);
  EXPECT_EQ(grouped.Data.size(), 2u);

  q = {};
  EXPECT_EQ(s->repo.SiswaUjianRepository->Paginate(Context::background(), q).Total, 0);  // no schedule, none
  EXPECT_THROW(s->repo.SiswaUjianRepository->FindByIds(Context::background(), {}), domain::Failure);
}

}  // namespace
