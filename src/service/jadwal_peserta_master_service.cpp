/*
 * Serves the special list of a schedule: it adds participants by exam number, lists them and
 * removes their rows. Removal and adding first ask whether the caller may act on the schedule,
 * removal once for each schedule it meets and adding once for the one it names. Adding splits the
 * request in two: numbers that match nobody are handed back as skipped, while the rest are written
 * in one transaction under the schedule's list lock. The service keeps no state between calls
 * beyond its repository record, so concurrent requests meet only in the database.
 */
#include "service/jadwal_peserta_master_service.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "domain/errors.hpp"
#include "domain/jadwal.hpp"
#include "domain/peserta.hpp"
#include "service/jadwal_access.hpp"
#include "service/skipped_numbers.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

using hai::Logged;

class jadwalPesertaMasterService final : public domain::JadwalPesertaMasterService {
 public:
  explicit jadwalPesertaMasterService(const container::Repository& repo) : repo_(repo) {}

  void Delete(const Context& ctx, const std::vector<std::string>& ids) override {
    // An empty request ends here, before a query with an empty id list is built.
    if (ids.empty()) return;
    // Only rows of schedules the caller may act on go; another author's rows are left alone.
    auto rows = Logged(ctx, "[ID:201116-1-355223]", [&] { return repo_.JadwalPesertaRepository->FindByIds(ctx, ids); });
    std::vector<std::string> allowed;
    // The answer for each schedule met so far, so that twenty rows of one schedule cost one
    // schedule lookup and one permission check.
    std::unordered_map<std::string, bool> may;
    for (const auto& r : rows) {
      auto it = may.find(r.JadwalID);
      if (it == may.end()) {
        domain::Jadwal j;
        Logged(ctx, "[ID:201116-1-355223]", [&] { repo_.JadwalRepository->FindById(ctx, r.JadwalID, j); });
        // A row whose schedule was not found leaves j.Id empty and counts as not allowed, so it
        // stays too.
        it = may.emplace(r.JadwalID, !j.Id.empty() && MayActOnJadwal(util::GetUserValueInterface(ctx), j)).first;
      }
      if (it->second) allowed.push_back(r.Id);
    }
    // Refused rows raise no error: asked for two rows of the caller's schedule and one of
    // another's, the call deletes the two and returns normally.
    if (allowed.empty()) return;
    Logged(ctx, "[ID:201116-1-355223]", [&] { repo_.JadwalPesertaRepository->DeleteByIds(ctx, allowed); });
  }

  std::vector<dto::JadwalPesertaMasterData> Index(const Context& ctx, const dto::QueryJadwalPeserta& q) override {
    domain::Jadwal j;
    Logged(ctx, "[ID:20112-164223]", [&] { repo_.JadwalRepository->FindById(ctx, q.JadwalId, j); });
    std::vector<dto::JadwalPesertaMasterData> out;
    // An unknown schedule gives an empty list here, whereas Store refuses it through OwnedJadwal.
    if (j.Id.empty()) return out;
    const auto rows =
        Logged(ctx, "[ID:20112-174223]", [&] { return repo_.JadwalPesertaRepository->FindByJadwalIds(ctx, {j.Id}); });
    if (rows.empty()) return out;
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::string> rowOf;  // participant -> the row read last
    for (const auto& r : rows) {
      ids.push_back(r.PesertaID);
      rowOf[r.PesertaID] = r.Id;
    }
    auto people = Logged(ctx, "[ID:20112-194223]", [&] { return repo_.PesertaRepository->FindByIds(ctx, ids); });
    // Newest participants come first; the stable sort keeps the order the repository gave among
    // equal creation times.
    std::stable_sort(people.begin(), people.end(), [](const domain::Peserta& a, const domain::Peserta& b) {
      return a.CreatedAt.value.us > b.CreatedAt.value.us;
    });
    out.reserve(people.size());
    // The people were looked up by the ids that filled rowOf, so the lookup finds the row id that
    // Delete expects back.
    for (const auto& p : people)
      out.push_back({rowOf[p.Id], {p.Id, p.Nama, p.NoUjian, p.Ava.valid ? p.Ava.value : std::string(), 0}});
    return out;
  }

  Skipped Store(const Context& ctx, const dto::CreateJadwalPesertaReq& req) override {
    const auto j = OwnedJadwal(ctx, *repo_.JadwalRepository, req.JadwalId, "[ID:201116-1-105223]");
    SkippedNumbers skipped;
    // The skipped collector goes into this call as well, so its entries and the unknown numbers
    // below reach the caller in one answer.
    const auto numbers = DistinctNumbers(req.NoUjian, skipped);
    if (numbers.empty()) return skipped.take();
    const auto people =
        Logged(ctx, "[ID:201116-1-115223]", [&] { return repo_.PesertaRepository->FindByNoUjians(ctx, numbers); });
    // The repository returns only the participants it found, so the numbers missing from its
    // answer have to be worked out by comparison.
    std::unordered_set<std::string> known;
    for (const auto& p : people) known.insert(p.NoUjian);
    for (const auto& n : numbers)
      if (!known.count(n)) skipped.add(n, kSkipNotFound);
    // With nobody to add, the call ends before it opens a transaction or takes the lock.
    if (people.empty()) return skipped.take();

    // The "already listed" check and the insert run under the schedule's list lock, so that of
    // two adds of one participant at once the second finds the first's row and is refused.
    std::vector<std::string> ids;
    for (const auto& p : people) ids.push_back(p.Id);
    domain::Tx tx = Logged(ctx, "[ID:201116-1-165223]", [&] { return repo_.DbRepository->Begin(ctx); });
    Logged(ctx, "[ID:201116-1-105223]", [&] { repo_.JadwalPesertaRepository->LockListTx(ctx, tx, j.Id); });
    // Read through the same transaction that holds the lock; a read before the lock could miss a
    // row that another add is about to commit.
    const auto listed = Logged(ctx, "[ID:201116-1-105223]", [&] {
      return repo_.JadwalPesertaRepository->FindByJadwalAndPesertaIdsTx(ctx, tx, j.Id, ids);
    });
    std::unordered_set<std::string> listedIds;
    for (const auto& r : listed) listedIds.insert(r.PesertaID);
    std::vector<domain::JadwalPeserta> rows;
    // All rows are built before the first is saved, so one participant already listed refuses the
    // whole request. Given one unknown number, one listed and one new, the call throws and the new
    // one is not stored either.
    for (const auto& p : people) {
      if (listedIds.count(p.Id)) throw domain::Failure("peserta [" + p.NoUjian + "] telah ada di jadwal ujian");
      rows.push_back({util::NewUUID(), j.Id, p.Id});
    }
    // The commit belongs to the same step as the save: the rows become visible to a waiting add
    // only when it succeeds.
    Logged(ctx, "[ID:201116-1-165223]", [&] {
      repo_.JadwalPesertaRepository->SaveAllTx(ctx, tx, rows);
      tx.Commit();
    });
    return skipped.take();
  }

 private:
  // A copy of the record, so the service does not depend on the lifetime of the one passed to the
  // factory.
  container::Repository repo_;
};

}  // namespace

std::shared_ptr<domain::JadwalPesertaMasterService> NewJadwalPesertaMasterService(const container::Repository& repo) {
  return std::make_shared<jadwalPesertaMasterService>(repo);
}

}  // namespace cbt::service
