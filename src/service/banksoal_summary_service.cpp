/*
 * Builds and answers the statistics kept for a question bank. Generate reduces three aggregate
 * queries to one summary row and upserts it. Index and Show read that row back, joined with the
 * bank and its Matpel name, and Show adds the per-question rows, which this code reads but does
 * not write. Excel turns the same data into a workbook and returns its URL; it needs a summary
 * row, so Generate must have run for the bank first. NULL columns become zeros or empty texts on
 * the way, so the answers carry plain values.
 */
#include "service/banksoal_summary_service.hpp"

#include <cmath>
#include <set>
#include <type_traits>
#include <unordered_map>

#include "collection/banksoal_summary/excel.hpp"
#include "domain/banksoal.hpp"
#include "domain/matpel.hpp"
#include "domain/soal_repository.hpp"
#include "domain/soal_summary.hpp"
#include "domain/storage.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::BanksoalSummary;
using dto::BanksoalSummaryData;

// NULL statistics (no rows; a deviation over one row), and anything not finite, are stored as 0.
double num(const NullFloat64& v) { return v.valid && std::isfinite(v.value) ? v.value : 0; }
std::int64_t num(const NullInt64& v) { return v.valid ? v.value : 0; }

// Copies every field of `from` into the field of `to` with the same key and member type; fields
// without such a partner keep their values.
template <fields::Record From, fields::Record To>
void copy_by_key(const From& from, To& to) {
  // Tries every pair of fields: the types are compared at compile time, the keys at run time.
  fields::for_each<To>([&](const auto& t) {
    fields::for_each<From>([&](const auto& f) {
      using TM = typename std::decay_t<decltype(t)>::member_type;
      using FM = typename std::decay_t<decltype(f)>::member_type;
      // Has to be a compile-time test: the assignment is instantiated for every pair, and one
      // between unlike member types would fail to compile or convert silently, whatever the keys
      // say.
      if constexpr (std::is_same_v<TM, FM>) {
        if (t.key == f.key) to.*(t.ptr) = from.*(f.ptr);
      }
    });
  });
}

// A default record, as Show may pass for a bank without a summary, simply yields its default
// values.
dto::BanksoalSummaryDataDef def_of(const BanksoalSummary& r) {
  dto::BanksoalSummaryDataDef d;
  copy_by_key(r, d);
  return d;
}

dto::SoalSummaryData item_of(const domain::SoalSummary& r) {
  dto::SoalSummaryData d;
  copy_by_key(r, d);  // the counts and points under the same keys
  d.Addons = r.Addons.valid ? r.Addons.value : std::string();
  d.Discrimination = r.Discrimination;
  // Derived from the sign alone; a value of exactly 0 does not set the flag.
  d.NegativeDiscrimination = r.Discrimination < 0;
  if (r.Distractor.valid) {
    // A stored text that does not decode is answered as no analysis.
    dto::DistractorAnalysis a;
    // Decoded into a scratch record first, so a read that fails halfway leaves d.Distractor
    // untouched instead of partly filled.
    if (auto v = json::parse(r.Distractor.value); v && json::read(*v, a)) d.Distractor = std::move(a);
  }
  return d;
}

std::string name_of(const domain::Matpel& m) { return m.Nama.valid ? m.Nama.value : std::string(); }

// No member is reassigned after construction; each call works on local variables, so calls share
// nothing here but the repositories and the storage helper.
class banksoalSummaryService final : public domain::BanksoalSummaryService {
 public:
  banksoalSummaryService(const container::Repository& repo, const container::Helper& helper,
                         const config::Config& cfg)
      : summaries_(repo.BanksoalSummaryRepository),
        items_(repo.SoalSummaryRepository),
        banks_(repo.BanksoalRepository),
        matpels_(repo.MatpelRepository),
        soals_(repo.SoalRepository),
        storage_(helper.StorageHelper),
        cfg_(cfg) {}

  // Bank, Matpel and summary are all required, and each one missing ends in the same
  // ErrDataNotFound before the questions are read. Questions and per-question rows may be empty.
  std::string Excel(const Context& ctx, const std::string& banksoalId) override {
    auto bank = hai::Logged(ctx, "[ID:1715477422]", [&] { return banks_->FindById(ctx, banksoalId); });
    if (bank.Id.empty()) throw domain::ErrDataNotFound;
    domain::Matpel matpel;
    // A bank without a Matpel id skips the lookup and leaves matpel.Id empty, so the next test
    // rejects it just like an id that finds nothing.
    if (bank.MatpelId.valid && !bank.MatpelId.value.empty())
      matpel = hai::Logged(ctx, "[ID:1715477622]", [&] { return matpels_->FindById(ctx, bank.MatpelId.value); });
    if (matpel.Id.empty()) throw domain::ErrDataNotFound;
    auto summary = hai::Logged(ctx, "[ID:1715477469]", [&] { return summaries_->FindByBanksoalId(ctx, bank.Id); });
    if (summary.Id.empty()) throw domain::ErrDataNotFound;
    auto soals = hai::Logged(ctx, "[ID:1715477547]", [&] {
      return soals_->FindByBanksoalId(ctx, bank.Id, bank.SequenceType);
    });
    auto rows = hai::Logged(ctx, "[ID:1715477577]", [&] { return items_->FindByBanksoalId(ctx, bank.Id); });
    std::unordered_map<std::string, domain::SoalSummary> byQuestion;
    for (auto& r : rows) {
      // The key is copied out first, so that it does not refer into the record being moved into
      // the map.
      std::string id = r.SoalId;
      byQuestion.insert_or_assign(std::move(id), std::move(r));  // a later row of a question wins
    }
    // Last use of the loaded records: all five are moved into the workbook builder, so nothing
    // after this may read them. Only the path comes back.
    auto path = hai::Logged(ctx, "[ID:1715477716]", [&] {
      return collection::banksoal_summary::NewExcel(std::move(bank), std::move(matpel), std::move(summary),
                                                    std::move(byQuestion), std::move(soals), cfg_)
          .Generate();
    });
    return storage_->GetAssetURL(path);
  }

  void Generate(const Context& ctx, const std::string& banksoalId) override {
    auto perSchedule = hai::Logged(ctx, "[ID:2012165-1-17022]", [&] { return summaries_->GetSummary01(ctx, banksoalId); });
    auto durations = hai::Logged(ctx, "[ID:2012165-2-17022]", [&] { return summaries_->GetSummary02(ctx, banksoalId); });
    auto results = hai::Logged(ctx, "[ID:2012165-3-17022]", [&] { return summaries_->GetSummary03(ctx, banksoalId); });

    BanksoalSummary row;
    row.Id = util::NewUUID();  // kept only when the bank has no row yet
    row.BanksoalId = banksoalId;
    // One entry per schedule. Totals of 30, NULL and 12 give TotalSchedule 3 and TotalDone 42: a
    // schedule with a NULL total still counts as a schedule.
    row.TotalSchedule = static_cast<std::int64_t>(perSchedule.size());
    for (const auto& s : perSchedule) row.TotalDone += num(s.Total);
    // Every aggregate from here to HighestPoint goes through num, because def_of later copies the
    // row to the answer without looking for NULL or NaN.
    row.AvgDuration = num(durations.AvgDuration);
    row.DsDuration = num(durations.DsDuration);
    row.LowestDuration = num(durations.LowestDuration);
    row.HighestDuration = num(durations.HighestDuration);
    row.AvgResult = num(results.AvgResult);
    row.DsResult = num(results.DsResult);
    row.LowestResult = num(results.LowestResult);
    row.HighestResult = num(results.HighestResult);
    row.MaxPoint = num(results.MaxPoint);
    row.AvgPoint = num(results.AvgPoint);
    row.DsPoint = num(results.DsPoint);
    row.LowestPoint = num(results.LowestPoint);
    row.HighestPoint = num(results.HighestPoint);
    row.CreatedAt = NullTime(Time{timeutil::now_us()});
    // One statement inserts the bank's row or rewrites the one it has, keeping its id: two
    // generations at once can never leave two rows.
    hai::Logged(ctx, "[ID:2012165-4-17022]", [&] { summaries_->Upsert(ctx, row); });
  }

  // Loads one page of banks, then the names and summaries for the whole page with one query each,
  // and joins them in memory. The number of queries does not grow with the page size.
  dto::Pagination<BanksoalSummaryData> Index(const Context& ctx, const dto::QueryBanksoal& q) override {
    auto page = hai::Logged(ctx, "[ID:201218-1-417023]", [&] { return banks_->Paginate(ctx, q); });
    std::vector<std::string> bankIds;
    // A set, since banks often share a Matpel: three banks over two Matpel ids ask for two names.
    std::set<std::string> matpelIds;
    for (const auto& b : page.Data) {
      bankIds.push_back(b.Id);
      if (b.MatpelId.valid && !b.MatpelId.value.empty()) matpelIds.insert(b.MatpelId.value);
    }
    std::unordered_map<std::string, std::string> matpelNames;
    // With no ids to look up the query is skipped and the map stays empty; the summaries below are
    // treated the same way.
    if (!matpelIds.empty()) {
      auto list = hai::Logged(ctx, "[ID:201218-1-517023]", [&] {
        return matpels_->FindByIds(ctx, std::vector<std::string>(matpelIds.begin(), matpelIds.end()));
      });
      for (const auto& m : list) matpelNames[m.Id] = name_of(m);
    }
    std::unordered_map<std::string, BanksoalSummary> stats;
    if (!bankIds.empty()) {
      auto list = hai::Logged(ctx, "[ID:201218-1-437023]", [&] { return summaries_->FindByBanksoalIds(ctx, bankIds); });
      for (auto& r : list) {
        std::string id = r.BanksoalId;
        stats.insert_or_assign(std::move(id), std::move(r));
      }
    }
    std::vector<BanksoalSummaryData> items;
    items.reserve(page.Data.size());
    for (const auto& b : page.Data) {
      BanksoalSummaryData d;
      d.Id = b.Id;
      d.KodeBanksoal = b.KodeBanksoal;
      d.MatpelId = b.MatpelId.valid ? b.MatpelId.value : std::string();
      // An id without a match leaves MatpelName at its default, and the bank is still listed.
      if (auto m = matpelNames.find(d.MatpelId); m != matpelNames.end()) d.MatpelName = m->second;
      // IsGenerated tells a bank with no summary row from one whose statistics are all zero.
      if (auto s = stats.find(b.Id); s != stats.end()) {
        d.IsGenerated = true;
        d.Summary = def_of(s->second);
      }
      items.push_back(std::move(d));
    }
    // The bank page answers "to" as its row count; this list numbers its last row shown.
    return dto::Pagination<BanksoalSummaryData>::make(q.Paging, page.Total, std::move(items));
  }

  // No lookup tests for a missing record: an id naming no bank answers empty texts and zeros.
  BanksoalSummaryData Show(const Context& ctx, const std::string& banksoalId) override {
    auto bank = hai::Logged(ctx, "[ID:201221-1-077023]", [&] { return banks_->FindById(ctx, banksoalId); });
    const std::string matpelId = bank.MatpelId.valid ? bank.MatpelId.value : std::string();
    auto matpel = hai::Logged(ctx, "[ID:201221-2-077023]", [&] { return matpels_->FindById(ctx, matpelId); });
    // Keyed by the id of the bank found, not by the argument, so for an unknown bank this and the
    // next lookup run with an empty id.
    auto summary = hai::Logged(ctx, "[ID:201221-1-087023]", [&] { return summaries_->FindByBanksoalId(ctx, bank.Id); });
    auto rows = hai::Logged(ctx, "[ID:201221-1-117023]", [&] { return items_->FindByBanksoalId(ctx, bank.Id); });
    BanksoalSummaryData d;
    d.Id = bank.Id;
    d.KodeBanksoal = bank.KodeBanksoal;
    d.MatpelId = matpelId;
    d.MatpelName = name_of(matpel);
    d.Summary = def_of(summary);
    std::vector<dto::SoalSummaryData> soals;
    soals.reserve(rows.size());
    for (const auto& r : rows) soals.push_back(item_of(r));
    // Set even when there are no rows, whereas Index leaves the field at its default.
    d.Soals = std::move(soals);
    return d;
  }

 private:
  std::shared_ptr<domain::BanksoalSummaryRepository> summaries_;
  std::shared_ptr<domain::SoalSummaryRepository> items_;
  std::shared_ptr<domain::BanksoalRepository> banks_;
  std::shared_ptr<domain::MatpelRepository> matpels_;
  std::shared_ptr<domain::SoalRepository> soals_;
  std::shared_ptr<domain::StorageHelper> storage_;
  // A copy, so the service does not depend on the lifetime of the caller's configuration.
  config::Config cfg_;
};

}  // namespace

std::shared_ptr<domain::BanksoalSummaryService> NewBanksoalSummaryService(const container::Repository& repo,
                                                                          const container::Helper& helper,
                                                                          const config::Config& cfg) {
  // The constructor copies the shared pointers it needs, so repo and helper need not outlive this
  // call.
  return std::make_shared<banksoalSummaryService>(repo, helper, cfg);
}

}  // namespace cbt::service
