// Copies of questions between banks: duplication of a whole bank, paste of chosen questions into
// another bank, and the copies a new bank asks for at its creation. Copies never copy stored
// files: copied texts keep their "{{.BaseURL}}/wormhole/..." references into the media folder of
// the bank the question was first made in, and the lineage rows record where to find them.
#include <algorithm>
#include <cctype>
#include <exception>
#include <unordered_set>

#include "collection/alpha/row_clock.hpp"
#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "domain/errors.hpp"
#include "domain/media.hpp"
#include "domain/soal_repository.hpp"
#include "service/banksoal_service_impl.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Banksoal;
using domain::JawabanSoal;
using domain::Soal;
using hai::Logged;

std::string text_of(const NullString& s) { return s.valid ? s.value : std::string(); }

// Paste's own rule: the head master pastes between any banks, everybody else only between banks
// they authored.
bool may_paste(const dto::UserData& caller, const Banksoal& b) {
  return caller.Role == kRoleHeadMaster || IsBanksoalAuthor(caller, b);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Copies of the rows of one question under a new question id, in their order, keeping every
// other column (their creation times keep the option order).
void copy_rows(const std::vector<JawabanSoal>& rows, const std::string& newSoalId, std::vector<JawabanSoal>& out) {
  for (const auto& r : rows) {
    JawabanSoal c = r;
    c.Id = util::NewUUID();
    c.SoalId = newSoalId;
    out.push_back(std::move(c));
  }
}

}  // namespace

void banksoalService::Duplicate(const Context& ctx, const std::string& id) {
  const auto caller = util::GetUserValueInterface(ctx);
  Banksoal src = owned_bank(ctx, caller, id, "[ID:201018-1-528123]");

  const NullTime stamp(Time{timeutil::now_us()});
  Banksoal copy = src;
  copy.Id = util::NewUUID();
  copy.KodeBanksoal = src.KodeBanksoal + "-" + upper(util::GenerateRandomString(4));
  copy.CreatedAt = stamp;
  copy.UpdatedAt = stamp;

  domain::Media folder;
  folder.Id = util::NewUUID();
  folder.Name = domain::kMediaDirectoryPrefix + util::NewULID();
  folder.IsDirectory = true;
  folder.ParentId = copy.Id;
  folder.CreatedAt = stamp;

  auto soals = Logged(ctx, "[ID:201018-1-558123]",
                      [&] { return repoIc_.SoalRepository->FindByBanksoalId(ctx, src.Id, src.SequenceType); });
  std::vector<JawabanSoal> rows;
  if (!soals.empty()) {
    std::vector<std::string> ids;
    ids.reserve(soals.size());
    for (const auto& s : soals) ids.push_back(s.Id);
    rows = Logged(ctx, "[ID:201018-1-578123]", [&] { return repoIc_.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
  }
  auto rowsBySoal = collection::Collection(std::move(rows)).GroupKeyString(collection::jawaban_soal::GetSoalId);

  // The new bank's lineage: its source first, then the source's own lineage. A lineage that
  // cannot be read counts as none.
  std::vector<std::string> chain{src.Id};
  try {
    auto sourceChain = repoIc_.BanksoalChainRepository->FindByBanksoalId(ctx, src.Id);
    if (!sourceChain.Id.empty()) chain.insert(chain.end(), sourceChain.Chains.begin(), sourceChain.Chains.end());
  } catch (const std::exception& e) {
    hai::Warn(ctx, std::string("lineage of the source not read: ") + e.what());
  }
  domain::BanksoalChain lineage;
  lineage.Id = util::NewULID();
  lineage.BanksoalId = copy.Id;
  lineage.Chain = util::Join(chain);

  std::vector<Soal> newSoals;
  std::vector<JawabanSoal> newRows;
  newSoals.reserve(soals.size());
  for (const auto& s : soals) {
    Soal c = s;
    c.Id = util::NewUUID();
    c.BanksoalId = copy.Id;
    if (auto it = rowsBySoal.find(s.Id); it != rowsBySoal.end()) copy_rows(it->second, c.Id, newRows);
    newSoals.push_back(std::move(c));
  }

  // The reads ran on the pool; the transaction holds its connection for the writes alone.
  domain::Tx tx = Logged(ctx, "[ID:201021-1-068123]", [&] { return repoIc_.DbRepository->Begin(ctx); });
  Logged(ctx, "[ID:201021-2-068123]", [&] { repoIc_.BanksoalRepository->SaveTx(ctx, tx, copy); });
  Logged(ctx, "[ID:201021-3-068123]", [&] { repoIc_.MediaRepository->SaveTx(ctx, tx, folder); });
  Logged(ctx, "[ID:1707970123]", [&] { repoIc_.BanksoalChainRepository->SaveTx(ctx, tx, lineage); });
  if (!newSoals.empty())
    Logged(ctx, "[ID:201021-1-088123]", [&] { repoIc_.SoalRepository->SaveAllTx(ctx, tx, newSoals); });
  if (!newRows.empty())
    Logged(ctx, "[ID:201021-2-088123]", [&] { repoIc_.JawabanSoalRepository->SaveAllTx(ctx, tx, newRows); });
  Logged(ctx, "[ID:201021-1-068123]", [&] { tx.Commit(); });
}

void banksoalService::Paste(const Context& ctx, const std::string& sourceId, const std::string& targetId,
                            const std::vector<std::string>& soalIds) {
  const auto caller = util::GetUserValueInterface(ctx);
  auto bank_for_paste = [&](const std::string& id, std::string_view readTag, std::string_view refusedTag) {
    auto b = Logged(ctx, readTag, [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
    if (b.Id.empty()) throw domain::ErrDataNotFound;
    if (!may_paste(caller, b)) {
      hai::Error(ctx, refusedTag, "banksoal [" + b.Id + "] not found, but the user is not owner");
      throw domain::ErrDataNotFound;
    }
    return b;
  };
  const Banksoal source = bank_for_paste(sourceId, "[ID:1707973217]", "[ID:7YGB]");
  const Banksoal target = bank_for_paste(targetId, "[ID:1707973124]", "[ID:GRDV]");

  // Only questions of the source are copied, each once, in creation order.
  std::vector<Soal> picked;
  if (!soalIds.empty()) {
    auto found = Logged(ctx, "[ID:1707973176]", [&] { return repoIc_.SoalRepository->FindByIds(ctx, soalIds); });
    std::unordered_set<std::string> seen;
    for (auto& s : found)
      if (s.BanksoalId == source.Id && seen.insert(s.Id).second) picked.push_back(std::move(s));
  }
  if (picked.empty()) return;  // nothing to copy: nothing written, no lineage to record

  std::vector<std::string> ids;
  ids.reserve(picked.size());
  for (const auto& s : picked) ids.push_back(s.Id);
  auto rows = Logged(ctx, "[ID:1707992293]", [&] { return repoIc_.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
  auto rowsBySoal = collection::Collection(std::move(rows)).GroupKeyString(collection::jawaban_soal::GetSoalId);

  // Items belong to a competence: the copies keep theirs only when both banks follow the same one.
  const bool sameCompetence = text_of(source.CompetenceId) == text_of(target.CompetenceId);
  auto& clock = collection::alpha::ProcessRowClock();
  std::vector<Soal> newSoals;
  std::vector<JawabanSoal> newRows;
  newSoals.reserve(picked.size());
  for (const auto& s : picked) {
    Soal c = s;
    c.Id = util::NewUUID();
    c.BanksoalId = target.Id;
    if (!sameCompetence) c.CompetenceItemId = NullString();
    // Rising times keep the pasted questions in the order they were picked.
    const NullTime t(Time{clock.Next()});
    c.CreatedAt = t;
    c.UpdatedAt = t;
    if (auto it = rowsBySoal.find(s.Id); it != rowsBySoal.end()) copy_rows(it->second, c.Id, newRows);
    newSoals.push_back(std::move(c));
  }

  auto lineage = Logged(ctx, "[ID:1707973534]",
                        [&] { return repoIc_.BanksoalChainRepository->FindByBanksoalId(ctx, target.Id); });

  domain::Tx tx = Logged(ctx, "[ID:1707973428]", [&] { return repoIc_.DbRepository->Begin(ctx); });
  Logged(ctx, "[ID:1707973428]", [&] { repoIc_.SoalRepository->SaveAllTx(ctx, tx, newSoals); });
  if (!newRows.empty())
    Logged(ctx, "[ID:1707992388]", [&] { repoIc_.JawabanSoalRepository->SaveAllTx(ctx, tx, newRows); });
  Logged(ctx, "[ID:1707973599]", [&] {
    if (lineage.Id.empty()) {
      domain::BanksoalChain row;
      row.Id = util::NewULID();
      row.BanksoalId = target.Id;
      row.Chain = source.Id;
      repoIc_.BanksoalChainRepository->SaveTx(ctx, tx, row);
    } else if (std::find(lineage.Chains.begin(), lineage.Chains.end(), source.Id) == lineage.Chains.end()) {
      repoIc_.BanksoalChainRepository->AppendTx(ctx, tx, lineage.Id, source.Id);
    }
  });
  Logged(ctx, "[ID:1707973428]", [&] { tx.Commit(); });
}

void banksoalService::copy_into(const Context& ctx, const Banksoal& target, const std::vector<std::string>& sources) {
  for (const auto& sourceId : sources) {
    std::vector<Soal> soals;
    try {
      soals = repoIc_.SoalRepository->FindByBanksoalIdOrderByCreatedAt(ctx, sourceId);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:8UY5]", e.what());
      continue;
    }
    if (soals.empty()) continue;
    std::vector<std::string> ids;
    ids.reserve(soals.size());
    for (const auto& s : soals) ids.push_back(s.Id);
    // Paste applies the caller's rights: another author's bank is not copied.
    try {
      Paste(ctx, sourceId, target.Id, ids);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:5RVH]", e.what());
    }
  }
}

}  // namespace cbt::service
