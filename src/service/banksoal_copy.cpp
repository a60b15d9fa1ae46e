// Copies of questions between banks: duplication of a whole bank, paste of chosen questions into
// another bank, and the copies a new bank asks for at its creation. Copies never copy stored
// files: copied texts keep their "{{.BaseURL}}/wormhole/..." references into the media folder of
// the bank the question was first made in, and the lineage rows record where to find them.
#include <cctype>
#include <exception>
#include <unordered_set>

#include "collection/alpha/row_clock.hpp"
#include "collection/collection.hpp"
#include "collection/jawaban_soal.hpp"
#include "domain/errors.hpp"
#include "domain/media.hpp"
#include "domain/soal_repository.hpp"
#include "reader/html/text_judge.hpp"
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

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Copies of the questions in bank `bankId`, each with a new id and copies of its rows (new ids,
// every other column kept: their creation times keep the option order). `adjust` changes each
// question's copy further.
template <class Rows, class Adjust>
void copy_questions(const std::vector<Soal>& soals, const Rows& rowsBySoal, const std::string& bankId, Adjust adjust,
                    std::vector<Soal>& outSoals, std::vector<JawabanSoal>& outRows) {
  outSoals.reserve(soals.size());
  for (const auto& s : soals) {
    Soal c = s;
    c.Id = util::NewUUID();
    c.BanksoalId = bankId;
    adjust(c);
    if (auto it = rowsBySoal.find(s.Id); it != rowsBySoal.end()) {
      for (const auto& r : it->second) {
        JawabanSoal copy = r;
        copy.Id = util::NewUUID();
        copy.SoalId = c.Id;
        outRows.push_back(std::move(copy));
      }
    }
    outSoals.push_back(std::move(c));
  }
}

// The texts of the source's questions judged again before they are copied (in the parse workers,
// before the transaction): a question whose text is refused is not copied, nor are its rows.
reader::html::JudgedQuestions judge_copies(const Context& ctx, std::vector<Soal>& soals, std::vector<JawabanSoal>& rows) {
  auto judged = Logged(ctx, "[ID:1766001301]", [&] { return reader::html::JudgeQuestions(ctx, soals, rows); });
  reader::html::LeaveOutRefused(judged, soals, rows);
  if (!judged.notes.empty())
    hai::Info(ctx, std::to_string(judged.notes.size()) + " copied texts not copied as they stood");
  return judged;
}

}  // namespace

std::vector<dto::SkippedText> banksoalService::Duplicate(const Context& ctx, const std::string& id) {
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
  const auto judged = judge_copies(ctx, soals, rows);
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
  copy_questions(soals, rowsBySoal, copy.Id, [](Soal&) {}, newSoals, newRows);

  // The reads ran on the pool; the transaction holds its connection for the writes alone.
  domain::Tx tx = Logged(ctx, "[ID:201021-1-068123]", [&] { return repoIc_.DbRepository->Begin(ctx); });
  Logged(ctx, "[ID:201021-2-068123]", [&] { repoIc_.BanksoalRepository->SaveTx(ctx, tx, copy); });
  Logged(ctx, "[ID:201021-3-068123]", [&] { repoIc_.MediaRepository->SaveTx(ctx, tx, folder); });
  Logged(ctx, "[ID:1707970123]", [&] { repoIc_.BanksoalChainRepository->SaveTx(ctx, tx, lineage); });
  if (!newSoals.empty())
    Logged(ctx, "[ID:201021-1-088123]", [&] { repoIc_.SoalRepository->SaveAllTx(judged.ctx, tx, newSoals); });
  if (!newRows.empty())
    Logged(ctx, "[ID:201021-2-088123]", [&] { repoIc_.JawabanSoalRepository->SaveAllTx(judged.ctx, tx, newRows); });
  Logged(ctx, "[ID:201021-1-068123]", [&] { tx.Commit(); });
  return judged.Skipped();
}

Banksoal banksoalService::pasteable_bank(const Context& ctx, const dto::UserData& caller, const std::string& id,
                                         std::string_view readTag, std::string_view refusedTag) const {
  auto b = Logged(ctx, readTag, [&] { return repoIc_.BanksoalRepository->FindById(ctx, id); });
  if (b.Id.empty()) throw domain::ErrDataNotFound;
  if (!MayActOnBanksoal(caller, b)) {
    hai::Error(ctx, refusedTag, "banksoal [" + b.Id + "] not found, but the user is not owner");
    throw domain::ErrDataNotFound;
  }
  return b;
}

std::vector<dto::SkippedText> banksoalService::Paste(const Context& ctx, const std::string& sourceId,
                                                     const std::string& targetId,
                                                     const std::vector<std::string>& soalIds) {
  const auto caller = util::GetUserValueInterface(ctx);
  const Banksoal source = pasteable_bank(ctx, caller, sourceId, "[ID:1707973217]", "[ID:7YGB]");
  const Banksoal target = pasteable_bank(ctx, caller, targetId, "[ID:1707973124]", "[ID:GRDV]");

  // Only questions of the source are copied, each once, in creation order.
  std::vector<Soal> picked;
  if (!soalIds.empty()) {
    auto found = Logged(ctx, "[ID:1707973176]", [&] { return repoIc_.SoalRepository->FindByIds(ctx, soalIds); });
    std::unordered_set<std::string> seen;
    for (auto& s : found)
      if (s.BanksoalId == source.Id && seen.insert(s.Id).second) picked.push_back(std::move(s));
  }
  return paste_questions(ctx, source, target, std::move(picked));
}

std::vector<dto::SkippedText> banksoalService::paste_questions(const Context& ctx, const Banksoal& source,
                                                               const Banksoal& target, std::vector<Soal> picked) {
  if (picked.empty()) return {};  // nothing to copy: nothing written, no lineage to record

  std::vector<std::string> ids;
  ids.reserve(picked.size());
  for (const auto& s : picked) ids.push_back(s.Id);
  auto rows = Logged(ctx, "[ID:1707992293]", [&] { return repoIc_.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
  const auto judged = judge_copies(ctx, picked, rows);
  if (picked.empty()) return judged.Skipped();  // every question refused: nothing to write
  auto rowsBySoal = collection::Collection(std::move(rows)).GroupKeyString(collection::jawaban_soal::GetSoalId);

  // Items belong to a competence: the copies keep theirs only when both banks follow the same one.
  const bool sameCompetence = text_of(source.CompetenceId) == text_of(target.CompetenceId);
  auto& clock = collection::alpha::ProcessRowClock();
  std::vector<Soal> newSoals;
  std::vector<JawabanSoal> newRows;
  copy_questions(picked, rowsBySoal, target.Id,
                 [&](Soal& c) {
                   if (!sameCompetence) c.CompetenceItemId = NullString();
                   // Rising times keep the pasted questions in the order they were picked.
                   const NullTime t(Time{clock.Next()});
                   c.CreatedAt = t;
                   c.UpdatedAt = t;
                 },
                 newSoals, newRows);

  domain::Tx tx = Logged(ctx, "[ID:1707973428]", [&] { return repoIc_.DbRepository->Begin(ctx); });
  Logged(ctx, "[ID:1707973428]", [&] { repoIc_.SoalRepository->SaveAllTx(judged.ctx, tx, newSoals); });
  if (!newRows.empty())
    Logged(ctx, "[ID:1707992388]", [&] { repoIc_.JawabanSoalRepository->SaveAllTx(judged.ctx, tx, newRows); });
  // One statement on the bank's unique lineage key: a new row, or the source added to the row
  // that is there (also one that another paste committed meanwhile).
  Logged(ctx, "[ID:1707973599]", [&] {
    repoIc_.BanksoalChainRepository->AddSourceTx(ctx, tx, util::NewULID(), target.Id, source.Id);
  });
  Logged(ctx, "[ID:1707973428]", [&] { tx.Commit(); });
  return judged.Skipped();
}

std::vector<dto::BanksoalCopySkipped> banksoalService::copy_into(const Context& ctx, const Banksoal& target,
                                                                 const std::vector<std::string>& sources,
                                                                 std::vector<dto::SkippedText>& texts) {
  const auto caller = util::GetUserValueInterface(ctx);
  std::vector<dto::BanksoalCopySkipped> skipped;
  for (const auto& sourceId : sources) {
    // The paste's rule applies: a missing bank, or another author's for a role that may not act on
    // it, is not copied and is reported like a failed copy.
    std::string_view tag = "[ID:5RVH]";
    try {
      const Banksoal source = pasteable_bank(ctx, caller, sourceId, "[ID:1707973217]", "[ID:7YGB]");
      tag = "[ID:8UY5]";
      auto soals = repoIc_.SoalRepository->FindByBanksoalIdOrderByCreatedAt(ctx, source.Id);
      tag = "[ID:5RVH]";
      auto notes = paste_questions(ctx, source, target, std::move(soals));
      texts.insert(texts.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    } catch (const std::exception& e) {
      hai::Error(ctx, tag, e.what());
      skipped.push_back({sourceId, e.what()});
    }
  }
  return skipped;
}

}  // namespace cbt::service
