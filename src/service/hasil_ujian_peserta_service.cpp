/*
 * Lists one participant's exam results in short form, limited to those whose schedule allows
 * results to be viewed. The results are read first, then their schedules in one query, and the two
 * are joined in memory by schedule id.
 */
#include "service/hasil_ujian_peserta_service.hpp"

#include "collection/collection.hpp"
#include "domain/jadwal.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

class hasilUjianPesertaService final : public domain::HasilUjianPesertaService {
 public:
  explicit hasilUjianPesertaService(const container::Repository& repo) : repoIc_(repo) {}

  std::vector<dto::HasilUjianShort> Index(const Context& ctx, const std::string& pesertaId) override {
    const auto results = hai::Logged(ctx, "[ID:201014-1-043123]",
                                     [&] { return repoIc_.HasilUjianRepository->FindByPesertaIds(ctx, {pesertaId}); });
    std::vector<dto::HasilUjianShort> out;
    if (results.empty()) return out;
    // Several results may share a schedule, so each id is asked for once.
    const auto ids = collection::Collection(results).GetUniqueString([](const auto& h) { return h.JadwalId; });
    const auto schedules = collection::Collection(hai::Logged(ctx, "[ID:201014-1-083123]", [&] {
                             return repoIc_.JadwalRepository->FindByIds(ctx, ids);
                           })).WithKeyString([](const auto& j) { return j.Id; });
    for (const auto& h : results) {
      auto j = schedules.find(h.JadwalId);
      // A result whose schedule was not found is left out just like one whose schedule hides
      // results, so the list can be shorter than what was read.
      if (j == schedules.end() || !j->second.ViewResult) continue;
      out.push_back({h.Id, j->second.Alias, h.CheckPoint});
    }
    return out;
  }

 private:
  container::Repository repoIc_;
};

}  // namespace

std::shared_ptr<domain::HasilUjianPesertaService> NewHasilUjianPesertaService(const container::Repository& repo) {
  return std::make_shared<hasilUjianPesertaService>(repo);
}

}  // namespace cbt::service
