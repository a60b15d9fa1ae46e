#pragma once
// The schedule service, split over three files: the record's life and its lists
// (jadwal_service.cpp), the special lists' inquiries (jadwal_inquiry.cpp) and the readiness and
// eligibility checks (jadwal_readiness.cpp).
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/banksoal.hpp"
#include "domain/jadwal.hpp"
#include "domain/soal.hpp"

namespace cbt::service {

class jadwalService final : public domain::JadwalService {
 public:
  jadwalService(const container::Repository& repo, const config::Config& cfg)
      : repo_(repo), storagePath_(cfg.Storage.Path) {}

  dto::JadwalReadiness CheckReadiness(const Context& ctx, const std::string& id) override;
  std::map<std::string, std::vector<std::string>> CheckEligibility(const Context& ctx,
                                                                   const dto::CheckEligibilityJadwal& req) override;
  std::int64_t Count(const Context& ctx, const dto::QueryJadwal& q) override;
  void Delete(const Context& ctx, const std::string& id) override;
  std::vector<dto::SkippedNumber> Duplicate(const Context& ctx, const dto::DuplicateJadwalReq& req) override;
  std::vector<dto::JadwalData> Index(const Context& ctx, const dto::QueryJadwal& q) override;
  dto::ParticipantNDoneData InquiryHasNotDone(const Context& ctx, const std::string& id) override;
  dto::JadwalInqSpecificData InquirySpecific(const Context& ctx, const std::string& path) override;
  void Pause(const Context& ctx, const std::string& id) override;
  void Resume(const Context& ctx, const std::string& id) override;
  void Sesi(const Context& ctx, const std::string& id, std::int64_t sesi) override;
  std::vector<dto::JadwalShort> Select(const Context& ctx) override;
  void Status(const Context& ctx, const std::string& id, std::int64_t status) override;
  std::vector<dto::SkippedNumber> Store(const Context& ctx, const dto::CreateJadwalReq& req) override;
  void Transfer(const Context& ctx, const dto::JadwalTransferReq& req) override;
  void Update(const Context& ctx, const dto::CreateJadwalReq& req) override;

 private:
  // Fills a new schedule's special list from the inquiry list named by `inquiryKey`; never fails
  // the creation that called it, and answers what is not on the list (see JadwalService::Store).
  std::vector<dto::SkippedNumber> participantAppend(const Context& ctx, const std::string& inquiryKey,
                                                    const std::string& jadwalId);
  // Stores a list of exam numbers under a new inquiry key and answers the key.
  std::string storeInquiryList(const std::vector<std::string>& noUjians);

  std::int64_t checkNotInSesi(const Context& ctx, const domain::Jadwal& j);
  std::map<std::string, std::optional<std::vector<std::string>>> checkBanksoalSoal(
      const Context& ctx, const std::vector<domain::Banksoal>& banks);
  static std::vector<std::string> checkBanksoalWithNoCompetence(const std::vector<domain::Soal>& soals,
                                                                const domain::Banksoal& bank);
  std::optional<std::vector<std::string>> checkBanksoalWithCompetence(const Context& ctx,
                                                                      const std::vector<domain::Soal>& soals,
                                                                      const domain::Banksoal& bank);
  std::int64_t countBrokenImages(const Context& ctx, const std::vector<domain::Soal>& soals) const;

  container::Repository repo_;
  std::string storagePath_;
};

}  // namespace cbt::service
