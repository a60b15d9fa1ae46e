#pragma once
// The bank service's own type, shared by the files that implement its operations: the bank
// operations (banksoal_service.cpp), the copies (banksoal_copy.cpp) and the document import and
// single-bank archive (banksoal_document.cpp).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/banksoal.hpp"
#include "domain/soal.hpp"
#include "dto/response.hpp"
#include "service/task_runner.hpp"

namespace cbt::service {

// Role codes that see and change every bank.
inline constexpr std::string_view kRoleHeadMaster = "EVIL";
inline constexpr std::string_view kRoleOperator = "OPRA";

// Whether the caller sees and changes every bank ("EVIL" and "OPRA"): the selection list, the
// owner rule and the paste all follow it.
bool SeesEveryBanksoal(const dto::UserData& caller);
// Whether the caller authored the bank (its author text equals the caller's id).
bool IsBanksoalAuthor(const dto::UserData& caller, const domain::Banksoal& bank);
// The owner rule of the operations on one bank: "EVIL" and "OPRA" act on any bank, every other
// role only on the banks it authored.
bool MayActOnBanksoal(const dto::UserData& caller, const domain::Banksoal& bank);

class banksoalService final : public domain::BanksoalService {
 public:
  banksoalService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg,
                  TaskRunner runner);

  std::vector<dto::BanksoalShort> Select(const Context& ctx) override;
  dto::Pagination<dto::BanksoalData> Index(const Context& ctx, const dto::QueryBanksoal& q) override;
  dto::BanksoalInquiry Show(const Context& ctx, const std::string& id) override;
  dto::BanksoalCreateResult Save(const Context& ctx, const dto::BanksoalCreateReq& req) override;
  void Update(const Context& ctx, const dto::BanksoalCreateReq& req) override;
  void Delete(const Context& ctx, const std::string& id) override;
  std::vector<dto::SkippedText> Duplicate(const Context& ctx, const std::string& id) override;
  std::vector<dto::SkippedText> Paste(const Context& ctx, const std::string& source, const std::string& target,
             const std::vector<std::string>& soalIds) override;
  void Transfer(const Context& ctx, const std::string& id, const std::string& newAuthor) override;
  void Locked(const Context& ctx, const std::string& id, const std::string& secret) override;
  void Unlocked(const Context& ctx, const std::string& id, const std::string& secret) override;
  void AddSupport(const Context& ctx, const std::string& id, const dto::BanksoalSupportData& entry) override;
  void DeleteSupport(const Context& ctx, const std::string& id, const std::string& code) override;
  dto::BanksoalPreview Preview(const Context& ctx, const std::string& id) override;
  std::vector<dto::SkippedTable> Upload(const Context& ctx, const std::string& id, const std::string& path) override;
  std::vector<dto::SkippedTable> GoogleInsert(const Context& ctx, const std::string& id,
                                              const std::string& docId) override;
  std::string Backup(const Context& ctx, const std::string& id) override;
  dto::RestoreResult Restore(const Context& ctx, const std::string& path) override;

 private:
  // The bank of that id as the caller may act on it (MayActOnBanksoal): a failed read is logged
  // under `readTag` and thrown; a missing bank, or one of another author, is ErrDataNotFound.
  domain::Banksoal owned_bank(const Context& ctx, const dto::UserData& caller, const std::string& id,
                              std::string_view readTag) const;
  // The bank of that id if the caller may paste from or into it (the owner rule): a failed read is
  // logged under `readTag` and thrown; a missing bank is ErrDataNotFound, and so is one of another
  // author, logged under `refusedTag`.
  domain::Banksoal pasteable_bank(const Context& ctx, const dto::UserData& caller, const std::string& id,
                                  std::string_view readTag, std::string_view refusedTag) const;
  // Copies of `picked` (questions of `source`) in `target`, with the target's lineage, in one
  // transaction; answers the texts not copied as they were.
  std::vector<dto::SkippedText> paste_questions(const Context& ctx, const domain::Banksoal& source,
                                                const domain::Banksoal& target, std::vector<domain::Soal> picked);
  // The copies at creation: the questions of each listed bank pasted into the new one. Answers the
  // sources that were not copied, with the reason, and the texts not copied as they were.
  std::vector<dto::BanksoalCopySkipped> copy_into(const Context& ctx, const domain::Banksoal& target,
                                                  const std::vector<std::string>& sources,
                                                  std::vector<dto::SkippedText>& texts);
  // A change of the supports list: `change` makes the new column value from the list as stored.
  void change_supports(const Context& ctx, const std::string& id, std::string_view readTag,
                       std::string_view writeTag,
                       const std::function<NullString(std::vector<dto::BanksoalSupportData>)>& change);
  // Writes the bank record to the trash log when participants answered the bank (detached).
  void start_trash_task(const char* action, domain::Banksoal previous) const;

  container::Repository repoIc_;
  container::Helper helperIc_;
  config::Config conf_;
  TaskRunner runner_;
};

}  // namespace cbt::service
