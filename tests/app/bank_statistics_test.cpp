// Bank statistics: the generated row (durations of finished attempts only, deviations of one row,
// an id kept across generations), the list, the detail with its item statistics, the workbook
// route and the permission code of every route.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <filesystem>
#include <regex>

#include "app/statistics_fixture.hpp"
#include "service/banksoal_summary_service.hpp"

namespace {

using namespace cbt;
using namespace cbt::stattest;

class BankStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    CBT_REQUIRE_DB();
    s = std::make_unique<StatsServer>();
  }
  domain::BanksoalSummary row(const std::string& bank) {
    return s->repo.BanksoalSummaryRepository->FindByBanksoalId(Context::background(), bank);
  }
  void generate(const std::string& bank) { s->svc.BanksoalSummaryService->Generate(Context::background(), bank); }
  std::unique_ptr<StatsServer> s;
};

// Counts the list lookups of the statistics rows, forwarding everything to the real repository.
class CountingSummaries : public domain::BanksoalSummaryRepository {
 public:
  explicit CountingSummaries(std::shared_ptr<domain::BanksoalSummaryRepository> real) : real_(std::move(real)) {}
  std::atomic<int> list_calls{0}, single_calls{0};
  domain::BanksoalSummary FindByBanksoalId(const Context& c, const std::string& b) override {
    ++single_calls;
    return real_->FindByBanksoalId(c, b);
  }
  std::vector<domain::BanksoalSummary> FindByBanksoalIds(const Context& c, const std::vector<std::string>& b) override {
    ++list_calls;
    return real_->FindByBanksoalIds(c, b);
  }
  std::vector<domain::BanksoalSummary01> GetSummary01(const Context& c, const std::string& b) override {
    return real_->GetSummary01(c, b);
  }
  domain::BanksoalSummary02 GetSummary02(const Context& c, const std::string& b) override {
    return real_->GetSummary02(c, b);
  }
  domain::BanksoalSummary03 GetSummary03(const Context& c, const std::string& b) override {
    return real_->GetSummary03(c, b);
  }
  void Save(const Context& c, const domain::BanksoalSummary& r) override { real_->Save(c, r); }
  void Upsert(const Context& c, const domain::BanksoalSummary& r) override { real_->Upsert(c, r); }

 private:
  std::shared_ptr<domain::BanksoalSummaryRepository> real_;
};

// A bank sat once, beside an attempt never started and one whose schedule is gone: both count as
// attempts, neither has a working time; the deviations of one row are 0.
TEST_F(BankStatistics, SatOnceWithAnUnstartedAttempt) {
  const std::string bank = s->bank();
  const std::string j = s->jadwal(3600);
  s->attempt(bank, j, domain::kUjianFinished, 600);  // worked 3000 s
  s->attempt(bank, j, domain::kUjianEnrolled, 0);    // never started: would count 3600 s
  s->attempt(bank, util::NewUUID(), domain::kUjianFinished, 0);  // its schedule row is gone
  s->result(bank, util::NewUUID(), 80, 50, 40, 0);
  generate(bank);
  const auto r = row(bank);
  EXPECT_FALSE(r.Id.empty());
  EXPECT_EQ(r.BanksoalId, bank);
  EXPECT_EQ(r.TotalDone, 3);
  EXPECT_EQ(r.TotalSchedule, 2);
  EXPECT_EQ(r.AvgDuration, 3000);
  EXPECT_EQ(r.DsDuration, 0);
  EXPECT_EQ(r.LowestDuration, 3000);
  EXPECT_EQ(r.HighestDuration, 3000);
  EXPECT_EQ(r.AvgResult, 80);
  EXPECT_EQ(r.DsResult, 0);
  EXPECT_EQ(r.LowestResult, 80);
  EXPECT_EQ(r.HighestResult, 80);
  EXPECT_EQ(r.MaxPoint, 50);
  EXPECT_EQ(r.AvgPoint, 40);
  EXPECT_EQ(r.DsPoint, 0);
  EXPECT_EQ(r.LowestPoint, 40);
  EXPECT_EQ(r.HighestPoint, 40);
  EXPECT_TRUE(r.CreatedAt.valid);

  // The next generation keeps the id and replaces every value.
  s->attempt(bank, j, domain::kUjianFinished, 1601);  // worked 1999 s
  s->result(bank, util::NewUUID(), 60, 50, 25, 5);
  generate(bank);
  const auto again = row(bank);
  EXPECT_EQ(again.Id, r.Id);
  EXPECT_GT(again.CreatedAt.value, r.CreatedAt.value);
  EXPECT_EQ(again.TotalDone, 4);
  EXPECT_EQ(again.AvgDuration, 2499.5);
  EXPECT_NEAR(again.DsDuration, 1001 / std::sqrt(2.0), 1e-9);
  EXPECT_EQ(again.LowestDuration, 1999);
  EXPECT_EQ(again.HighestDuration, 3000);
  EXPECT_EQ(again.AvgResult, 70);
  EXPECT_NEAR(again.DsResult, 20 / std::sqrt(2.0), 1e-9);
  EXPECT_EQ(again.AvgPoint, 35);
  EXPECT_EQ(again.LowestPoint, 30);
  EXPECT_EQ(s->sql("SELECT count(*) FROM banksoal_summaries WHERE banksoal_id = " + sql_text(bank)), "1");
}

// Nothing sat, or an id naming no bank: a row of zeros.
TEST_F(BankStatistics, NothingSatStoresZeros) {
  for (const auto& bank : {s->bank(), s->bank_id_only()}) {
    generate(bank);
    const auto r = row(bank);
    EXPECT_FALSE(r.Id.empty());
    EXPECT_EQ(r.TotalDone, 0);
    EXPECT_EQ(r.TotalSchedule, 0);
    EXPECT_EQ(r.AvgDuration, 0);
    EXPECT_EQ(r.HighestDuration, 0);
    EXPECT_EQ(r.AvgResult, 0);
    EXPECT_EQ(r.HighestPoint, 0);
  }
}

// Simultaneous generations of a bank without a row never leave two rows.
TEST_F(BankStatistics, SimultaneousGenerationsKeepOneRow) {
  const std::string bank = s->bank();
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { generate(bank); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(s->sql("SELECT count(*) FROM banksoal_summaries WHERE banksoal_id = " + sql_text(bank)), "1");
}

// The list: each bank with its subject's name and its stored statistics, looked up for the whole
// page at once; banks never generated show is_generated false and zeros; "soals" is null.
TEST_F(BankStatistics, ListJoinsThePageInMemory) {
  const std::string code = dbtest::uniq("STAT");
  const std::string mp = s->matpel("Matematika");
  const std::string a = s->bank(code + "-a", mp);
  const std::string b = s->bank(code + "-b", mp);
  const std::string c = s->bank(code + "-c");
  s->attempt(a, s->jadwal(60), domain::kUjianFinished, 10);
  generate(a);

  auto counting = std::make_shared<CountingSummaries>(s->repo.BanksoalSummaryRepository);
  auto repo = s->repo;
  repo.BanksoalSummaryRepository = counting;
  auto svc = service::NewBanksoalSummaryService(repo, s->helper, s->cfg);
  dto::QueryBanksoal q;
  q.Code = code;
  auto page = svc->Index(Context::background(), q);
  EXPECT_EQ(counting->list_calls, 1);
  EXPECT_EQ(counting->single_calls, 0);
  ASSERT_EQ(page.Total, 3);
  ASSERT_EQ(page.Data.size(), 3u);
  EXPECT_EQ(page.Data[0].Id, c);  // newest first
  EXPECT_EQ(page.Data[0].MatpelId, "");
  EXPECT_EQ(page.Data[0].MatpelName, "");
  EXPECT_FALSE(page.Data[0].IsGenerated);
  EXPECT_EQ(page.Data[0].Summary.Id, "");
  EXPECT_EQ(page.Data[1].Id, b);
  EXPECT_EQ(page.Data[1].MatpelName, "Matematika");
  EXPECT_FALSE(page.Data[1].IsGenerated);
  EXPECT_EQ(page.Data[2].Id, a);
  EXPECT_TRUE(page.Data[2].IsGenerated);
  EXPECT_EQ(page.Data[2].Summary.BanksoalId, a);
  EXPECT_EQ(page.Data[2].Summary.TotalDone, 1);
  EXPECT_EQ(page.Data[2].Summary.AvgDuration, 50);

  const auto who = s->admin({"0018A"});
  auto r = s->as(who, "GET", "/api/v1/banksoal-summary?code=" + code + "&perPage=2&page=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const auto d = data_of(*r);
  EXPECT_EQ(d.at("per_page"), boost::json::value(2));
  EXPECT_EQ(d.at("current_page"), boost::json::value(1));
  EXPECT_EQ(d.at("total"), boost::json::value(3));
  ASSERT_EQ(d.at("data").as_array().size(), 2u);
  const auto& first = d.at("data").as_array()[0].as_object();
  EXPECT_TRUE(first.at("soals").is_null());
  EXPECT_EQ(first.at("is_generated"), boost::json::value(false));
  EXPECT_EQ(first.at("summary").at("total_done"), boost::json::value(0));
}

// "to" is the number of the page's last bank, not the number of banks on the page.
TEST_F(BankStatistics, ListPageEndsAtItsLastRow) {
  const std::string code = dbtest::uniq("STAT");
  for (const char* suffix : {"-a", "-b", "-c"}) s->bank(code + suffix);
  const auto who = s->admin({"0018A"});
  struct Case {
    const char* paging;
    int from, to, rows;
  } cases[] = {{"&perPage=2", 1, 2, 2}, {"&perPage=2&page=2", 3, 3, 1}, {"&perPage=1&page=3", 3, 3, 1},
               {"&perPage=2&page=3", 5, 4, 0}};
  for (const auto& c : cases) {
    auto r = s->as(who, "GET", "/api/v1/banksoal-summary?code=" + code + c.paging);
    ASSERT_TRUE(r) << c.paging;
    ASSERT_EQ(r->status, 200) << c.paging << " " << r->body;
    const auto d = data_of(*r);
    EXPECT_EQ(d.at("from"), boost::json::value(c.from)) << c.paging;
    EXPECT_EQ(d.at("to"), boost::json::value(c.to)) << c.paging;
    EXPECT_EQ(d.at("total"), boost::json::value(3)) << c.paging;
    EXPECT_EQ(d.at("data").as_array().size(), static_cast<std::size_t>(c.rows)) << c.paging;
  }
}

// The detail: the bank, its statistics and its item statistics with the decoded option analysis;
// an id naming no bank answers empty texts, zeros and an empty list.
TEST_F(BankStatistics, ShowWithItemStatistics) {
  const std::string mp = s->matpel("Fisika");
  const std::string bank = s->bank("", mp);
  std::vector<std::string> p;
  for (int i = 0; i < 40; ++i) {
    p.push_back(util::NewUUID());
    s->result(bank, p.back(), 100.0 - i);
  }
  const std::string q1 = s->soal(bank, 1);
  const std::string key = dbtest::uniq("key"), wrong = dbtest::uniq("wrong");
  s->option(q1, key, true);
  s->option(q1, wrong, false);
  const std::string q2 = s->soal(bank, 6);
  std::vector<Answer> rows;
  for (int i = 0; i < 40; ++i) {
    const bool top = i < 20;
    rows.push_back({q1, p[i], top ? wrong : key, true, !top, top ? 0.0 : 1.0});  // the weak know it
    rows.push_back({q2, p[i], "x", true, top, top ? 1.0 : 0.0});
  }
  s->answers(bank, rows);
  s->svc.SoalSummaryService->Generate(Context::background(), bank);
  generate(bank);

  const auto who = s->admin({"0018B"});
  auto r = s->as(who, "GET", "/api/v1/banksoal-summary/" + bank);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto d = data_of(*r);
  EXPECT_EQ(d.at("id"), boost::json::value(bank));
  EXPECT_EQ(d.at("matpel_id"), boost::json::value(mp));
  EXPECT_EQ(d.at("matpel_name"), boost::json::value("Fisika"));
  EXPECT_EQ(d.at("is_generated"), boost::json::value(false));
  EXPECT_EQ(d.at("summary").at("banksoal_id"), boost::json::value(bank));
  const auto& soals = d.at("soals").as_array();
  ASSERT_EQ(soals.size(), 2u);
  const auto& first = soals[0].as_object();  // the bank's order: type 1 first
  EXPECT_EQ(first.at("soal_id"), boost::json::value(q1));
  EXPECT_EQ(first.at("discrimination").to_number<double>(), -1.0);
  EXPECT_EQ(first.at("negative_discrimination"), boost::json::value(true));
  EXPECT_EQ(first.at("addons"), boost::json::value(""));
  EXPECT_EQ(first.at("distractor").at("dominant_distractor"), boost::json::value(wrong));
  EXPECT_TRUE(first.at("distractor").at("non_functional_opts").is_null());
  const auto& second = soals[1].as_object();
  EXPECT_EQ(second.at("discrimination").to_number<double>(), 1.0);
  EXPECT_EQ(second.at("negative_discrimination"), boost::json::value(false));
  EXPECT_TRUE(second.at("distractor").is_null());
  // Keys in declared order.
  const auto pos = [&](const char* k) { return r->body.find(std::string("\"") + k + "\""); };
  EXPECT_LT(pos("kode_banksoal"), pos("matpel_id"));
  EXPECT_LT(pos("is_generated"), pos("summary"));
  EXPECT_LT(pos("summary"), pos("soals"));

  auto none = s->as(who, "GET", "/api/v1/banksoal-summary/" + util::NewUUID());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(code_of(*none), "00");
  const auto nd = data_of(*none);
  EXPECT_EQ(nd.at("id"), boost::json::value(""));
  EXPECT_EQ(nd.at("summary").at("total_done"), boost::json::value(0));
  EXPECT_TRUE(nd.at("soals").is_array());
  EXPECT_TRUE(nd.at("soals").as_array().empty());
}

// The workbook route: refused before the first generation and for a bank without subject;
// afterwards the public URL of a new file under excel-output, a new name for every export.
TEST_F(BankStatistics, ExcelRoute) {
  const std::string mp = s->matpel("Biologi");
  const std::string bank = s->bank("Bank \"Akhir\" 2026", mp);
  const std::string bare = s->bank();
  generate(bare);
  const auto who = s->admin({"0018B", "0018C"});
  for (const auto& id : {bank, bare, util::NewUUID()}) {
    auto r = s->as(who, "GET", "/api/v1/banksoal-summary/" + id + "/excel");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(code_of(*r), "01");
    EXPECT_EQ(message_of(*r), "Data yang diminta tidak ditemukan");
  }
  auto g = s->as(who, "POST", "/api/v1/banksoal-summary/" + bank);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(data_of(*g), boost::json::value(""));
  std::vector<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    auto r = s->as(who, "GET", "/api/v1/banksoal-summary/" + bank + "/excel");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    urls.push_back(std::string(data_of(*r).as_string()));
  }
  EXPECT_NE(urls[0], urls[1]);
  const std::regex form(std::string(kAssetURL) + "/wormhole/excel-output/bank-akhir-2026-[0-9]{19}\\.xlsx");
  for (const auto& u : urls) {
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    const std::string rel = u.substr(std::string(kAssetURL).size() + std::string("/wormhole/").size());
    EXPECT_TRUE(std::filesystem::exists(s->storage.path() + "/" + rel)) << rel;
  }
}

// Each route checks its own permission code; all need a login.
TEST_F(BankStatistics, PermissionCodes) {
  const std::string bank = s->bank();
  struct Route {
    std::string method, path, code;
  };
  const std::vector<Route> routes{{"GET", "/api/v1/banksoal-summary", "0018A"},
                                  {"GET", "/api/v1/banksoal-summary/" + bank, "0018B"},
                                  {"POST", "/api/v1/banksoal-summary/" + bank, "0018C"},
                                  {"GET", "/api/v1/banksoal-summary/" + bank + "/excel", "0018B"}};
  const auto nobody = s->admin({"0018X"});
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    auto refused = s->as(nobody, rt.method, rt.path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto anon = s->call(rt.method, rt.path);
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401);
    const auto holder = s->admin({rt.code});
    auto ok = s->as(holder, rt.method, rt.path);
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->status, 403) << ok->body;
  }
}

}  // namespace
