/*
 * Closes an exam attempt: marks it finished, scores its answers and stores one result row. Both
 * public methods go through close(), which does the work inside a transaction; FinishExam opens
 * and commits its own, while FinishExamTx leaves the commit to its caller. close() locks the
 * attempt before anything else, and its early returns for a finished attempt or an existing result
 * come before the first write, so repeating a close changes nothing. Once a close has written, the
 * participant's cached progress entry is dropped.
 */
#include "helper/evaluate_helper.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>

#include "collection/beta/beta.hpp"
#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "component/db.hpp"
#include "domain/banksoal.hpp"
#include "domain/cache.hpp"
#include "domain/competence.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_repository.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::helper {
namespace {

using domain::SiswaUjian;
namespace ts = domain::tipe_soal;

constexpr std::int64_t kUsPerSecond = 1'000'000;

// The start working time counts from; a text that does not read counts as long past.
std::optional<std::int64_t> start_of(const SiswaUjian& su) {
  if (!su.MulaiUjianShadow.valid) return std::nullopt;
  return timeutil::parse_local_datetime(su.MulaiUjianShadow.value);
}

class evaluateHelper final : public domain::EvaluateHelper {
 public:
  // The container is kept as a copy, so the helper does not depend on how long the argument lives.
  explicit evaluateHelper(const container::Repository& repo) : repo_(repo) {}

  void FinishExam(const Context& ctx, const std::string& suId) override {
    auto tx = hai::Logged(ctx, "[ID:201123-1-307123]", [&] { return repo_.DbRepository->Begin(ctx); });
    std::string pesertaId;
    bool wrote = false;
    try {
      wrote = close(ctx, tx, suId, Time{timeutil::now_us()}, pesertaId);
      // When close() returns false nothing was written, so there is nothing to commit.
      if (wrote) tx.Commit();
    } catch (const component::DbError& e) {
      // The error may come from inside close(), while wrote is still false, so this goes by
      // pesertaId alone: it is empty if the failure came before the attempt passed its checks, and
      // then the call does nothing.
      forget_progress(pesertaId);
      // Another close of this attempt stored its result first: this one changes nothing.
      if (e.unique_violation()) return;
      throw;
    } catch (...) {
      if (wrote) forget_progress(pesertaId);
      throw;
    }
    if (wrote) forget_progress(pesertaId);
  }

  // Runs in the caller's transaction and does not commit. closedAt becomes the finishing time and
  // the timestamp of the result; false means nothing was written.
  bool FinishExamTx(const Context& ctx, domain::Tx& tx, const std::string& suId, const Time& closedAt) override {
    std::string pesertaId;
    const bool wrote = close(ctx, tx, suId, closedAt, pesertaId);
    if (wrote) forget_progress(pesertaId);
    return wrote;
  }

 private:
  void forget_progress(const std::string& pesertaId) {
    // An empty id means close() never got as far as writing, and the cache repository is optional.
    // An entry that is already gone counts as success; other cache errors pass to the caller.
    if (pesertaId.empty() || !repo_.CacheGeneralRepository) return;
    try {
      repo_.CacheGeneralRepository->Delete("progress:" + pesertaId);
    } catch (const domain::EntryNotFound&) {
    }
  }

  // Everything after the lock runs in `tx`; true when the attempt was closed and its result written.
  bool close(const Context& ctx, domain::Tx& tx, const std::string& suId, const Time& now, std::string& pesertaId) {
    // The attempt is locked first: saves in flight end before, later saves wait and then find it
    // closed, and a second close waits here and then finds the attempt finished.
    SiswaUjian su;
    hai::Logged(ctx, "[ID:201222-2-127023]", [&] { repo_.SiswaUjianRepository->FindByIdForUpdateTx(ctx, tx, suId, su); });
    // The lookup reports a missing row by leaving the record's Id empty, so this test has to come
    // before any other field is used.
    if (su.Id.empty()) {
      hai::Error(ctx, "[ID:201222-3-127023]", domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    if (su.StatusUjian == domain::kUjianFinished) {
      hai::Warn(ctx, "[ID:1714641759] finish, but status finished");
      return false;
    }
    domain::Jadwal jadwal;
    hai::Logged(ctx, "[ID:201222-4-127023]", [&] { repo_.JadwalRepository->FindById(ctx, su.JadwalId, jadwal); });
    if (jadwal.Id.empty()) {
      hai::Error(ctx, "[ID:201222-5-127023]", domain::ErrUjianNotFound.what());
      throw domain::ErrUjianNotFound;
    }
    // A result of this attempt (a close that ran before a regeneration reopened it, say) is kept
    // as it is: looked for under the lock, so no other close can write one in between.
    domain::HasilUjian existing;
    hai::Logged(ctx, "[ID:201014-1-004223]",
                [&] { repo_.HasilUjianRepository->FindByUjianIdTx(ctx, tx, su.Id, existing); });
    if (!existing.Id.empty()) {
      hai::Info(ctx, "[ID:1714641832] hasil ujian already exist, avoid race conidition");
      return false;
    }
    // Set after the early returns and before the first write, so a failure further on still tells
    // FinishExam whose progress entry to drop.
    pesertaId = su.PesertaId;

    const auto start = start_of(su);
    // Without a readable start the elapsed time is half the int64 range, about 4.6e12 seconds,
    // which outweighs any realistic Lama and leaves SisaWaktu at 0.
    const std::int64_t elapsedUs = start ? now.us - *start : std::numeric_limits<std::int64_t>::max() / 2;
    su.StatusUjian = domain::kUjianFinished;
    su.SelesaiUjian = NullString(timeutil::local_datetime(now.us));
    su.UpdatedAt = now;
    // Whole seconds left, never below zero: Lama 3600 with 3000.9 s elapsed gives 3600 - 3000 =
    // 600, and with 4000 s elapsed gives 0.
    su.SisaWaktu = std::max<std::int64_t>(0, jadwal.Lama - elapsedUs / kUsPerSecond);
    hai::Logged(ctx, "[ID:201222-6-127023]", [&] { repo_.SiswaUjianRepository->UpdateTx(ctx, tx, su); });

    const auto paper = hai::Logged(ctx, "[ID:201222-7-127023]", [&] {
      return repo_.JawabanPesertaRepository->FindByPesertaIdAndJadwalIdAndBanksoalIdTx(ctx, tx, su.PesertaId,
                                                                                      su.JadwalId, su.BanksoalId);
    });
    const auto bank = hai::Logged(ctx, "[ID:201222-8-127023]",
                                  [&] { return repo_.BanksoalRepository->FindById(ctx, su.BanksoalId); });

    // The most points the paper can earn. An unreadable competence is an error (rolled back),
    // never a maximum of 0 that would turn every score into 0.
    double max = 0;
    std::unordered_map<std::string, domain::CompetenceItem> items;
    const bool competence = bank.CompetenceId.valid && !bank.CompetenceId.value.empty();
    if (competence) {
      const auto list = hai::Logged(ctx, "[ID:201222-11-127023]", [&] {
        return repo_.CompetenceRepository->FindItemByCompetence(ctx, {bank.CompetenceId.value});
      });
      for (const auto& it : list) {
        // Items of 2 points x 10 questions and 5 points x 4 questions give a maximum of 20 + 20 =
        // 40.
        max += static_cast<double>(it.Point) * static_cast<double>(it.TotalSoal);
        items.insert_or_assign(it.Id, it);
      }
    } else {
      // Without a competence the maximum is the sum of the bank's own decoded weights.
      for (auto w : collection::beta::DecodePersen(bank)) max += static_cast<double>(w);
    }

    std::unordered_map<std::string, domain::Soal> soals;
    std::unordered_map<std::string, std::vector<domain::JawabanSoal>> keys;
    // An empty paper skips the lookups; the scoring loop then has no rows and a result with a
    // total of 0 is still stored.
    if (!paper.empty()) {
      const auto ids = collection::Collection(paper).GetUniqueString([](const auto& r) { return r.SoalId; });
      soals = collection::Collection(hai::Logged(ctx, "[ID:201222-9-127023]",
                                                 [&] { return repo_.SoalRepository->FindByIds(ctx, ids); }))
                  .WithKeyString([](const auto& s) { return s.Id; });
      keys = collection::Collection(hai::Logged(ctx, "[ID:201222-10-127023]", [&] {
               return repo_.JawabanSoalRepository->FindBySoalIds(ctx, ids);
             })).GroupKeyString(collection::jawaban_soal::GetSoalId);
    }

    domain::HasilUjian h;
    h.Id = util::NewUUID();
    h.UjianId = su.Id;
    h.BanksoalId = su.BanksoalId;
    h.PesertaId = su.PesertaId;
    h.JadwalId = su.JadwalId;
    h.CreatedAt = now;
    h.UpdatedAt = now;

    // Shared empty defaults for questions without answer keys or without a competence item. Being
    // static, they outlive each reference and pointer taken to them below.
    static const std::vector<domain::JawabanSoal> kNone;
    static const domain::CompetenceItem kNoItem;
    std::vector<domain::JawabanPesertaScore> scores;
    scores.reserve(paper.size());
    double total = 0;
    for (const auto& row : paper) {
      auto s = soals.find(row.SoalId);
      if (s == soals.end()) continue;  // the question was deleted: neither changed nor counted
      const auto& q = s->second;
      if (q.TipeSoal == ts::Esay || q.TipeSoal == ts::SetujuTidak) continue;  // scored by hand
      const domain::CompetenceItem* item = &kNoItem;
      // The item stays the empty default unless the bank uses a competence and the question's item
      // is in that competence's list.
      if (competence && q.CompetenceItemId.valid)
        if (auto it = items.find(q.CompetenceItemId.value); it != items.end()) item = &it->second;
      auto k = keys.find(q.Id);
      const auto score = collection::beta::New(q, bank, *item, k == keys.end() ? kNone : k->second, row)
                             .GetCorrectionPoint();
      scores.push_back({row.Id, score.Point, score.Correct});
      total += score.Point;
      // The counters are pointers to members of the result, chosen by question type. A type
      // without counters still adds to the total and has its row score saved.
      if (const auto* c = domain::HasilUjianCountersOf(q.TipeSoal)) {
        h.*(c->Point) += score.Point;
        h.*(score.Correct ? c->Correct : c->Wrong) += 1;
        // Counted on top of the correct or wrong counter, not instead of it: an unanswered row
        // scored as wrong raises both Wrong and Void.
        if (!row.Answered) h.*(c->Void) += 1;
      }
    }
    hai::Logged(ctx, "[ID:201123-2-307123]",
                [&] { repo_.JawabanPesertaRepository->UpdateScoresTx(ctx, tx, scores, now); });

    h.CheckPointMax = max;
    h.CheckPointAuto = total;
    h.CheckPoint = domain::HasilUjianScore(total, max);
    // An attempt without a readable start has its duration counted from Time::kZero.
    h.Duration = start ? DurationText(now.us - *start) : DurationText(now.us - Time::kZero);
    // Same transaction as the status change and the row scores, so the three are committed
    // together or not at all.
    hai::Logged(ctx, "[ID:201222-1-137023]", [&] { repo_.HasilUjianRepository->SaveTx(ctx, tx, h); });
    return true;
  }

  container::Repository repo_;
};

}  // namespace

// Formats microseconds as hours, minutes and seconds, leaving out leading zero units:
// 3,661,500,000 rounds up to 3662 s and gives "1h1m2s", 59 s gives "59s", and exactly one hour
// gives "1h0m0s". The magnitude is taken as -(us + 1) + 1 in unsigned arithmetic because negating
// the smallest int64 directly would overflow.
std::string DurationText(std::int64_t us) {
  const bool negative = us < 0;
  // Nearest second, halves away from zero.
  std::uint64_t mag = negative ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
  std::uint64_t secs = (mag + kUsPerSecond / 2) / kUsPerSecond;
  const auto h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  // The sign depends on the rounded value, so -400,000 us gives "0s" and not "-0s".
  std::string out = negative && secs > 0 ? "-" : "";
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::shared_ptr<domain::EvaluateHelper> NewEvaluateHelper(const container::Repository& repo) {
  return std::make_shared<evaluateHelper>(repo);
}

}  // namespace cbt::helper
