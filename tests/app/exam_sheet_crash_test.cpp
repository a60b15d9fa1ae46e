// The real server killed with SIGKILL while participants save answers: every answer it
// acknowledged with "00" is in the table afterwards, and the restarted server serves the sheet.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/exam_sheet_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using namespace cbt;
using namespace cbt::sheettest;

bool acknowledged(const std::optional<cbt::testing::HttpResponse>& r) {
  return r && r->status == 200 && r->body.find(R"("code":"00")") != std::string::npos;
}

TEST(ExamSheetCrash, AcknowledgedAnswersSurviveAKill) {
  CBT_REQUIRE_DB();
  SheetWorld w;
  const std::string tag = util::NewUUID().substr(0, 8);
  const auto bank = w.bank(kPersen, 4, {{tag + "q1", 6, {{tag + "k1", R"(["x"])", true}}},
                                        {tag + "q2", 6, {{tag + "k2", R"(["y"])", true}}}});
  const auto jadwal = w.jadwal(bank);
  constexpr int kParticipants = 8;
  struct Seat {
    std::string token;
    domain::Peserta p;
    std::vector<std::string> rows;
    std::atomic<int> acked{-1};
  };
  std::vector<std::unique_ptr<Seat>> seats;
  for (int i = 0; i < kParticipants; ++i) {
    auto s = std::make_unique<Seat>();
    s->token = "tok-" + util::NewUUID();
    s->p = w.peserta(util::GetHash(s->token));
    w.attempt(s->p, jadwal);
    w.sheet->Index(SheetWorld::as(s->p));
    for (const auto& r : w.repo.JawabanPesertaRepository->FindByPesertaIdAndJadwalId(Context::background(),
                                                                                     s->p.Id, jadwal.Id))
      s->rows.push_back(r.Id);
    ASSERT_EQ(s->rows.size(), 2u);
    seats.push_back(std::move(s));
  }

  test::ServerProcess srv;
  ASSERT_TRUE(srv.start()) << srv.stderr_text();
  std::atomic<bool> stop{false};
  std::vector<std::thread> savers;
  for (auto& seat : seats)
    savers.emplace_back([&, s = seat.get()] {
      for (int i = 0; !stop; ++i) {
        const auto body = json::to_json(dto::JawabanSubmit{s->rows[i % 2], "v" + std::to_string(i), "1/2"});
        auto r = cbt::testing::http_request(srv.port(), "POST", "/api/v1/ujian-peserta/submit",
                                            {{"Authorization", "Bearer " + s->token},
                                             {"Content-Type", "application/json"}},
                                            body);
        if (!acknowledged(r)) break;  // the server is gone
        s->acked = i;
      }
    });
  // Let the saves run, then kill the server in the middle of them.
  while (std::any_of(seats.begin(), seats.end(), [](const auto& s) { return s->acked.load() < 20; }))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(srv.pid(), SIGKILL);
  srv.wait_exit(std::chrono::seconds(10));
  stop = true;
  for (auto& t : savers) t.join();

  for (const auto& s : seats) {
    const int last = s->acked.load();
    ASSERT_GE(last, 20);
    // The row of the last acknowledged save holds it, or the save after it that was in flight
    // when the server died (never an earlier one); the other row holds the save before it.
    const auto held = w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(s->rows[last % 2]));
    EXPECT_TRUE(held == "v" + std::to_string(last) || held == "v" + std::to_string(last + 2)) << held;
    const auto other = w.one("SELECT jawab FROM jawaban_pesertas WHERE id = " + sql_text(s->rows[(last + 1) % 2]));
    EXPECT_TRUE(other == "v" + std::to_string(last - 1) || other == "v" + std::to_string(last + 1)) << other;
  }

  // The restarted server serves the sheet with those answers.
  test::ServerProcess again;
  ASSERT_TRUE(again.start()) << again.stderr_text();
  auto r = cbt::testing::http_request(again.port(), "GET", "/api/v1/ujian-peserta/delta",
                                      {{"Authorization", "Bearer " + seats[0]->token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find(R"("answered":true)"), std::string::npos);
}

}  // namespace
