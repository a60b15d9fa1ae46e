/*
 * Rebuilds the stored per-question statistics of one question bank. Generate first reads the
 * aggregates, result scores, questions and correct answers, plus chosen options and keys for
 * single-choice questions. It works out discrimination and distractors in memory, joins them to
 * the aggregate rows by question id, and only then opens the transaction that swaps the old rows
 * for the new ones. The service holds nothing but shared repository handles, so no result is kept
 * between calls.
 */
#include "service/soal_summary_service.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>

#include "collection/soal_summary/analysis.hpp"
#include "domain/banksoal.hpp"
#include "domain/db.hpp"
#include "domain/soal.hpp"
#include "domain/soal_repository.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

namespace analysis = collection::soal_summary;
using domain::SoalSummary;

constexpr int kSingleChoice = 1;

// NULL aggregates, and anything that is not a finite number, are stored as 0.
double finite_or_zero(const NullFloat64& v) { return v.valid && std::isfinite(v.value) ? v.value : 0; }
std::int64_t or_zero(const NullInt64& v) { return v.valid ? v.value : 0; }

class soalSummaryService final : public domain::SoalSummaryService {
 public:
  explicit soalSummaryService(const container::Repository& repo)
      : summaries_(repo.SoalSummaryRepository),
        soals_(repo.SoalRepository),
        keys_(repo.JawabanSoalRepository),
        db_(repo.DbRepository) {}

  void Generate(const Context& ctx, const std::string& banksoalId) override {
    // These rows decide which questions get a summary: a bank question without a row here gets
    // none, and the later reads only order or complete them.
    auto rows = hai::Logged(ctx, "[ID:201217-1-447023]", [&] { return summaries_->GetSummary01(ctx, banksoalId); });
    auto results = hai::Logged(ctx, "[ID:8UHN]", [&] { return summaries_->FindResultScores(ctx, banksoalId); });
    auto questions = hai::Logged(ctx, "[ID:NHH3]", [&] {
      return soals_->FindByBanksoalId(ctx, banksoalId, domain::kSequenceByType);
    });
    std::vector<std::string> soalIds, singleChoice;
    soalIds.reserve(questions.size());
    for (const auto& q : questions) {
      soalIds.push_back(q.Id);
      if (q.TipeSoal == kSingleChoice) singleChoice.push_back(q.Id);
    }
    auto correct = hai::Logged(ctx, "[ID:NJHD]", [&] { return summaries_->FindCorrectAnswers(ctx, banksoalId); });
    const auto discrimination =
        analysis::analyzeDiscriminationRandomized(results, correct, analysis::kMinPerGroup, soalIds);
    // Nothing below reads the answers, so they are dropped before more rows are loaded.
    correct = {};

    std::map<std::string, dto::DistractorAnalysis> distractors;
    // Without single-choice questions both reads are skipped and no summary gets a distractor.
    if (!singleChoice.empty()) {
      auto chosen = hai::Logged(ctx, "[ID:HGD]", [&] {
        return summaries_->CountChosenOptions(ctx, banksoalId, singleChoice);
      });
      auto keyRows = hai::Logged(ctx, "[ID:9IUN]", [&] { return keys_->FindBySoalIds(ctx, singleChoice); });
      // Rows come oldest first: of several correct options the newest counts.
      std::unordered_map<std::string, std::string> keys;
      for (const auto& k : keyRows)
        if (k.Correct) keys[k.SoalId] = k.Id;
      distractors = analysis::analyzeDominantDistractor(chosen, keys);
    }

    // Rows in the bank's question order, with rising creation times, so that readers in creation
    // order see the questions as the bank lists them.
    std::unordered_map<std::string_view, std::size_t> place;
    // The keys are views into soalIds, so that vector must stay unchanged while place is in use.
    for (std::size_t i = 0; i < soalIds.size(); ++i) place.emplace(soalIds[i], i);
    auto rank = [&](const domain::SoalSummary01& r) {
      auto it = place.find(r.SoalId);
      // A question the bank's list lacks goes last: with three listed questions the ranks are 0 to
      // 2, and an unlisted one gets 3.
      return it == place.end() ? soalIds.size() : it->second;
    };
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      const auto ra = rank(a), rb = rank(b);
      // Unlisted questions share one rank, so the id breaks the tie and keeps their order the same
      // from run to run.
      return ra != rb ? ra < rb : a.SoalId < b.SoalId;
    });

    const std::int64_t now = timeutil::now_us();
    std::vector<SoalSummary> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      SoalSummary s;
      s.Id = util::NewUUID();
      s.BanksoalId = banksoalId;
      s.SoalId = r.SoalId;
      s.TotalVoid = or_zero(r.TotalVoid);
      s.TotalCorrect = or_zero(r.TotalCorrect);
      s.TotalWrong = or_zero(r.TotalWrong);
      s.AvgPoint = finite_or_zero(r.AvgPoint);
      s.DsPoint = finite_or_zero(r.DsPoint);
      s.HighestPoint = finite_or_zero(r.HighestPoint);
      s.LowestPoint = finite_or_zero(r.LowestPoint);
      s.TotalDone = or_zero(r.TotalDone);
      // A missing or non-finite value leaves the field at its default.
      if (auto d = discrimination.find(r.SoalId); d != discrimination.end() && std::isfinite(d->second))
        s.Discrimination = d->second;
      if (auto d = distractors.find(r.SoalId); d != distractors.end()) s.Distractor = NullString(json::to_json(d->second));
      // The size before the push is the row's index: with now at 1000 the rows get 1000, 1001 and
      // 1002 microseconds.
      s.CreatedAt = NullTime(Time{now + static_cast<std::int64_t>(out.size())});
      out.push_back(std::move(s));
    }

    // The bank's rows are replaced in one transaction under a lock on the bank: a failure leaves
    // the previous rows, and a second generation of the same bank waits and then replaces ours,
    // so the bank never holds two sets.
    hai::Logged(ctx, "[ID:201217-1-507023]", [&] {
      domain::Tx tx = db_->Begin(ctx);
      // The lock has to come before the delete, or two runs could each delete first and then both
      // insert their rows.
      summaries_->LockBanksoalTx(ctx, tx, banksoalId);
      hai::Logged(ctx, "[ID:JKN3]", [&] { summaries_->DeleteByBanksoalIdTx(ctx, tx, banksoalId); });
      // With no new rows the delete is still committed, which leaves the bank without summaries.
      if (!out.empty()) summaries_->SaveAllTx(ctx, tx, out);
      tx.Commit();
    });
  }

 private:
  std::shared_ptr<domain::SoalSummaryRepository> summaries_;
  std::shared_ptr<domain::SoalRepository> soals_;
  std::shared_ptr<domain::JawabanSoalRepository> keys_;
  std::shared_ptr<domain::DbRepository> db_;
};

}  // namespace

std::shared_ptr<domain::SoalSummaryService> NewSoalSummaryService(const container::Repository& repo) {
  return std::make_shared<soalSummaryService>(repo);
}

}  // namespace cbt::service
