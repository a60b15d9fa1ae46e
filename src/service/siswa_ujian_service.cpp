#include "service/siswa_ujian_service.hpp"

#include <unordered_map>

#include "collection/collection.hpp"
#include "domain/db.hpp"
#include "domain/evaluate.hpp"
#include "domain/group.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/peserta.hpp"
#include "domain/siswa_ujian.hpp"
#include "util/hai/hai.hpp"
#include "util/strings.hpp"

namespace cbt::service {
namespace {

using domain::SiswaUjian;

std::string text_of(const NullString& s) { return s.valid ? s.value : std::string(); }

class siswaUjianService final : public domain::SiswaUjianService {
 public:
  siswaUjianService(const container::Repository& repo, const container::Helper& helper)
      : repoIc_(repo), closing_(helper.EvaluationHelper) {}

  void Finish(const Context& ctx, const std::vector<std::string>& ids) override {
    std::vector<std::string> failed;
    for (const auto& id : ids) {
      SiswaUjian su;
      hai::Logged(ctx, "[ID:201213-1-578023]", [&] { repoIc_.SiswaUjianRepository->FindById(ctx, id, su); });
      if (su.Id.empty()) {
        hai::Error(ctx, "[ID:201213-2-578023]", domain::ErrUjianNotFound.what());
        throw domain::ErrUjianNotFound;
      }
      if (su.StatusUjian != domain::kUjianStarted) continue;
      hai::Logged(ctx, "[ID:201214-2-018023]", [&] { logout(ctx, {su.PesertaId}); });
      try {
        closing_->FinishExam(ctx, su.Id);
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201213-3-578023]", e.what());
        failed.push_back(su.Id);
      }
    }
    // The closes that failed are named, so the administrator knows which attempts still run.
    if (!failed.empty()) throw domain::Failure("ujian gagal diselesaikan: " + util::Join(failed, ", "));
  }

  dto::Pagination<dto::SiswaUjianData> Index(const Context& ctx, dto::QuerySiswaUjian q) override {
    hai::Logged(ctx, "[ID:1725641192]", [&] { groupFiltering(ctx, q); });
    auto page = hai::Logged(ctx, "[ID:201201-1-138023]", [&] {
      return repoIc_.SiswaUjianRepository->Paginate(ctx, q);
    });
    std::unordered_map<std::string, domain::Peserta> people;
    if (!page.Data.empty()) {
      const auto pids = collection::Collection(page.Data).GetUniqueString([](const auto& s) { return s.PesertaId; });
      people = collection::Collection(hai::Logged(ctx, "[ID:201201-1-168023]", [&] {
                 return repoIc_.PesertaRepository->FindByIds(ctx, pids);
               })).WithKeyString([](const auto& p) { return p.Id; });
    }
    dto::Pagination<dto::SiswaUjianData> out;
    out.PerPage = page.PerPage;
    out.CurrentPage = page.CurrentPage;
    out.LastPage = page.LastPage;
    out.From = page.From;
    out.To = page.To;
    out.Total = page.Total;
    out.Data.reserve(page.Data.size());
    for (const auto& su : page.Data) {
      dto::SiswaUjianData d;
      d.Id = su.Id;
      d.MulaiUjian = text_of(su.MulaiUjian);
      d.MulaiUjianShadow = text_of(su.MulaiUjianShadow);
      d.SelesaiUjian = text_of(su.SelesaiUjian);
      d.SisaWaktu = su.SisaWaktu;
      d.StatusUjian = su.StatusUjian;
      if (auto p = people.find(su.PesertaId); p != people.end()) {
        d.Peserta.Id = p->second.Id;
        d.Peserta.Name = p->second.Nama;
        d.Peserta.NoUjian = p->second.NoUjian;
      }
      out.Data.push_back(std::move(d));
    }
    return out;
  }

  void Reset(const Context& ctx, const std::vector<std::string>& ids) override {
    const auto attempts = hai::Logged(ctx, "[ID:201212-1-548023]",
                                      [&] { return repoIc_.SiswaUjianRepository->FindByIds(ctx, ids); });
    if (attempts.empty()) return;
    const auto pids = collection::Collection(attempts).GetUniqueString([](const auto& s) { return s.PesertaId; });
    hai::Logged(ctx, "[ID:201212-1-578023]", [&] { logout(ctx, pids); });
    // One transaction per attempt: an error never leaves an attempt without its result but with
    // its paper, and attempts handled before it stay reset. The attempt is locked first, as a close
    // does: a close or a save in flight ends before the result and the paper go, and none waits
    // for a paper row this reset holds while the reset waits for the attempt.
    for (const auto& su : attempts) {
      auto tx = hai::Logged(ctx, "[ID:201212-1-598023]", [&] { return repoIc_.DbRepository->Begin(ctx); });
      SiswaUjian locked;
      hai::Logged(ctx, "[ID:201212-1-598023]",
                  [&] { repoIc_.SiswaUjianRepository->FindByIdForUpdateTx(ctx, tx, su.Id, locked); });
      if (locked.Id.empty()) continue;  // reset meanwhile by another administrator
      hai::Logged(ctx, "[ID:201212-1-598023]",
                  [&] { repoIc_.HasilUjianRepository->DeleteByUjianIdTx(ctx, tx, su.Id); });
      hai::Logged(ctx, "[ID:201213-1-038023]", [&] {
        repoIc_.JawabanPesertaRepository->DeleteByBanksoalAndPesertaAndJadwalTx(ctx, tx, su.BanksoalId, su.PesertaId,
                                                                                su.JadwalId);
      });
      hai::Logged(ctx, "[ID:201213-1-058023]", [&] {
        repoIc_.SiswaUjianRepository->DeleteByIdTx(ctx, tx, su.Id);
        tx.Commit();
      });
    }
  }

 private:
  // The direct sub-groups of the first listed group join the filter.
  void groupFiltering(const Context& ctx, dto::QuerySiswaUjian& q) {
    if (q.GroupId.empty()) return;
    const auto subs = hai::Logged(ctx, "[ID:1725641177]",
                                  [&] { return repoIc_.GroupRepository->FindByParentId(ctx, q.GroupId.front()); });
    for (const auto& g : subs) q.GroupId.push_back(g.Id);
  }

  // Logs the participants out: their tokens are cleared in one statement, and each session so
  // ended ends everywhere once it is stored (cache entry, exam socket, the proctors' list).
  void logout(const Context& ctx, const std::vector<std::string>& pesertaIds) {
    domain::InSingle(*repoIc_.DbRepository, ctx, [&](domain::Tx& tx) {
      repoIc_.PesertaRepository->SetNullApiTokenByIdsTx(ctx, tx, pesertaIds);
    });
  }

  container::Repository repoIc_;
  std::shared_ptr<domain::EvaluateHelper> closing_;
};

}  // namespace

std::shared_ptr<domain::SiswaUjianService> NewSiswaUjianService(const container::Repository& repo,
                                                                const container::Helper& helper) {
  return std::make_shared<siswaUjianService>(repo, helper);
}

}  // namespace cbt::service
