// The single-bank archive: the backup writes the bank's records and the files of its media folders
// (and of the banks it was copied from) into "qorv-backup"; the restore creates a new bank from
// such an archive, under the lock every restore takes first (service/backup_service.hpp), so that
// it is kept apart from the master restore and from other bank restores of the same subject.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "component/db.hpp"
#include "domain/banksoal_backup.hpp"
#include "domain/db.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "helper/backup_archive.hpp"
#include "helper/backup_payload.hpp"
#include "reader/html/text_judge.hpp"
#include "reader/jobs/archive.hpp"
#include "service/backup_service.hpp"
#include "service/banksoal_import.hpp"
#include "service/banksoal_service_impl.hpp"
#include "util/banner.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/storage_path.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using hai::Logged;

constexpr const char* kBackupFolder = "qorv-backup";
// A restore whose database part failed, without the database's own text.
constexpr const char* kRestoreRefused = "cadangan tidak dapat dipulihkan";

// Runs a lookup whose failure is logged and read as "nothing".
template <class Fn>
auto orNothing(const Context& ctx, std::string_view tag, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    hai::Error(ctx, tag, e.what());
    return {};
  }
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How long a failed restore may take to learn which of its files rows name.
constexpr std::chrono::seconds kCleanupDeadline{10};

// After a failed restore: removes the files it wrote itself, but not one that a committed media
// row names (a restore before it that had found the file missing). When the rows cannot be read,
// the files stay: a stray file costs space, a removed one loses a picture.
void removeUnclaimed(const Context& ctx, const container::Repository& repo, const std::string& root,
                     std::vector<std::string> written) {
  if (written.empty()) return;
  try {
    const Context after = ctx.without_deadline().with_timeout(kCleanupDeadline);
    const auto named = repo.BackupRepository->MediaNamed(after, written);
    const std::unordered_set<std::string> keep(named.begin(), named.end());
    std::erase_if(written, [&](const std::string& p) { return keep.count(p) > 0; });
    reader::jobs::RemoveStoredFiles(root, written);
  } catch (const std::exception& e) {
    hai::Error(ctx, "[ID:1733913418]", std::string("files of a failed restore kept: ") + e.what());
  }
}

}  // namespace

std::string BackupBanksoal(const Context& ctx, const container::Repository& repo, const container::Helper& helper,
                           const config::Config& cfg, const std::string& bankId) {
  const dto::UserData user = util::GetUserValueInterface(ctx);
  const auto bank = Logged(ctx, "[ID:1733907101]", [&] { return repo.BanksoalRepository->FindById(ctx, bankId); });
  if (bank.Id.empty() || !MayActOnBanksoal(user, bank)) throw domain::ErrDataNotFound;

  domain::BackupBanksoalData data;
  data.Version = util::kVersion;
  data.CreatedAt = Time{timeutil::now_us()};
  data.Banksoal = bank;
  if (bank.CompetenceId.valid && !bank.CompetenceId.value.empty()) {
    data.Competence = Logged(ctx, "[ID:1733907102]",
                             [&] { return repo.CompetenceRepository->FindById(ctx, bank.CompetenceId.value); });
    if (data.Competence.Id.empty()) throw domain::ErrDataNotFound;
    data.CompetenceItems = Logged(ctx, "[ID:1733907103]", [&] {
      return repo.CompetenceRepository->FindItemByCompetence(ctx, {data.Competence.Id});
    });
  }
  data.Subject = Logged(ctx, "[ID:1733907104]",
                        [&] { return repo.MatpelRepository->FindById(ctx, bank.MatpelId.valid ? bank.MatpelId.value : ""); });
  data.Souls = Logged(ctx, "[ID:1733907105]",
                      [&] { return repo.SoalRepository->FindByBanksoalId(ctx, bank.Id, bank.SequenceType); });
  if (!data.Souls.empty()) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& s : data.Souls)
      if (seen.insert(s.Id).second) ids.push_back(s.Id);
    data.SoulsAnswers = Logged(ctx, "[ID:1733907106]", [&] { return repo.JawabanSoalRepository->FindBySoalIds(ctx, ids); });
  }

  std::vector<std::string> dirIds, dirNames;
  auto chain = orNothing(ctx, "[ID:1733907107]", [&] { return repo.BanksoalChainRepository->FindByBanksoalId(ctx, bank.Id); });
  if (!chain.Chains.empty()) {
    data.BanksoalChain = chain;
    for (auto& m : orNothing(ctx, "[ID:1733907108]", [&] { return repo.MediaRepository->FindByParentIds(ctx, chain.Chains); })) {
      dirIds.push_back(m.Id);
      dirNames.push_back(m.Name);
      data.Medias.push_back(std::move(m));
    }
  }
  auto own = orNothing(ctx, "[ID:1733907109]", [&] { return repo.MediaRepository->FindByParentId(ctx, bank.Id); });
  if (!own.Id.empty()) {
    dirIds.push_back(own.Id);
    dirNames.push_back(own.Name);
    data.Medias.push_back(std::move(own));
  }
  if (!dirIds.empty())
    for (auto& m : orNothing(ctx, "[ID:1733907110]", [&] { return repo.MediaRepository->FindByParentIds(ctx, dirIds); }))
      data.Medias.push_back(std::move(m));

  const std::string payload = Logged(ctx, "[ID:1733907111]", [&] {
    return helper::SealPayload(data, cfg.Security.BackupKey);
  });
  // The route's deadline bounds the reads above; zipping the media files is bounded only by
  // their size, else a bank with much audio could never be archived on a busy day.
  const Context zipping = ctx.without_deadline();
  const std::string archive = Logged(ctx, "[ID:1733907112]", [&] {
    return helper.StorageHelper->StoreBanksoalBackup(zipping, kBackupFolder, bank.KodeBanksoal, payload, dirNames);
  });
  return helper.StorageHelper->GetAssetURL(archive);
}

dto::RestoreResult RestoreBanksoal(const Context& ctx, const container::Repository& repo, const config::Config& cfg,
                                   const std::string& path) {
  helper::ArchiveReader archive =
      Logged(ctx, "[ID:1733913401]", [&] { return helper::ArchiveReader(path, reader::jobs::BankArchiveLimits()); });
  for (const auto& e : archive.entries())
    hai::Log(hai::Level::Info, "file-scanned-zip: " + e.name, {{"ID", "1733913453"}});
  const auto* payloadEntry = archive.payload();
  if (!payloadEntry) throw domain::ErrDataNotFound;
  // The payload is read and decrypted before any file is written: an archive of another key or a
  // damaged one writes nothing.
  const std::string payload = Logged(ctx, "[ID:1733913402]", [&] { return archive.Read(*payloadEntry); });
  domain::BackupBanksoalData data =
      Logged(ctx, "[ID:1733913403]", [&] {
        return helper::OpenPayload<domain::BackupBanksoalData>(payload, cfg.Security.BackupKey,
                                                               cfg.Security.BackupLegacyKey, helper::PayloadKind::Bank);
      });

  domain::Banksoal bank = data.Banksoal;
  const std::string oldBankId = bank.Id;
  bank.Id = util::NewUUID();
  std::string suffix = util::GenerateRandomString(4);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::toupper(c); });
  bank.KodeBanksoal += "-" + suffix;
  bank.CreatedAt = Time{timeutil::now_us()};

  // The question texts are judged as any stored text is (in the parse workers, before the lock
  // and the transaction): a question whose text is refused stays out, with its rows.
  dto::RestoreResult out;
  Context judged = ctx;
  if (!data.Souls.empty() || !data.SoulsAnswers.empty()) {
    auto texts =
        Logged(ctx, "[ID:1766001402]", [&] { return reader::html::JudgeQuestions(ctx, data.Souls, data.SoulsAnswers); });
    reader::html::LeaveOutRefused(texts, data.Souls, data.SoulsAnswers);
    out.Texts = texts.Skipped();
    judged = texts.ctx;
  }

  std::unordered_map<std::string, std::string> soalIds;
  std::vector<domain::Soal> soals;
  for (auto s : data.Souls) {
    const std::string fresh = util::NewUUID();
    soalIds[s.Id] = fresh;
    s.Id = fresh;
    s.BanksoalId = bank.Id;
    soals.push_back(std::move(s));
  }
  std::vector<domain::JawabanSoal> rows;
  for (auto j : data.SoulsAnswers) {
    auto it = soalIds.find(j.SoalId);
    if (it == soalIds.end()) continue;
    j.Id = util::NewUUID();
    j.SoalId = it->second;
    rows.push_back(std::move(j));
  }

  // Every restore, bank or master, runs alone: the lock comes before the first file or row, so a
  // file found in place below is one a committed restore (or the media library) put there, and
  // the subject and competence rows read here are those the last restore committed.
  domain::Tx tx = Logged(ctx, "[ID:1733913404]", [&] { return repo.DbRepository->Begin(ctx); });
  const Context in = domain::WithinTx(ctx, tx);
  std::vector<std::string> written;  // the files this restore put in place itself
  std::size_t unwritten = 0;         // a file already in place counts as written
  const char* writing = "";          // the table whose statement failed, for the answer
  try {
    LockRestoreOrRefuse(ctx, *repo.BackupRepository, tx);
    Logged(ctx, "[ID:1733913419]", [&] { repo.BackupRepository->KeepLockThroughFailuresTx(ctx, tx); });
    // Files go only into the media folders the payload names, and never over a file that exists.
    std::unordered_set<std::string> folders;
    for (const auto& m : data.Medias)
      if (m.IsDirectory) folders.insert(m.Name);
    for (const auto& e : archive.entries()) {
      if (&e == payloadEntry || e.name == helper::kPayloadEntry || e.is_dir) continue;
      auto rel = helper::ArchiveReader::StoragePathOf(e.name, helper::BackupKind::Bank);
      const auto slash = rel ? rel->find('/') : std::string::npos;
      if (!rel || slash == std::string::npos || !folders.count(rel->substr(0, slash))) {
        hai::Log(hai::Level::Error, "[ID:1709738790] entry outside the archived media folders skipped: " + e.name);
        ++unwritten;
        continue;
      }
      if (existsNoFollow(cfg.Storage.Path + "/" + *rel)) continue;
      auto r = archive.ExtractTo(e, cfg.Storage.Path, *rel);
      using O = helper::ArchiveReader::Outcome;
      if (r.outcome != O::Written) ++unwritten;
      switch (r.outcome) {
        case O::Written: written.push_back(r.storage_path); break;
        case O::FolderFailed: hai::Plain("[ID:1709738800] error when create directory: " + r.error); break;
        case O::FileFailed: hai::Plain("[ID:1709738818] error when opening file: " + r.error); break;
        case O::EntryFailed: hai::Plain("[ID:1709738826] error when opening file: " + r.error); break;
        case O::CopyFailed: hai::Plain("[ID:1709738837] error when copying file: " + r.error); break;
        case O::Skipped: hai::Log(hai::Level::Error, "[ID:1709738790] entry skipped: " + r.error); break;
      }
    }

    if (!data.BanksoalChain.Id.empty()) {
      writing = "banksoal_chains";
      domain::BanksoalChain chain;
      chain.Id = util::NewULID();
      chain.BanksoalId = bank.Id;
      chain.Chain = data.BanksoalChain.Chain;
      Logged(ctx, "[ID:1733913405]", [&] { repo.BanksoalChainRepository->SaveTx(ctx, tx, chain); });
    }

    if (!data.Medias.empty()) {
      writing = "medias";
      std::unordered_map<std::string, std::string> dirIds;
      std::vector<domain::Media> dirs, files;
      for (auto m : data.Medias) {
        if (!m.IsDirectory) continue;
        const std::string parent = m.ParentId.valid ? m.ParentId.value : "";
        if (parent == oldBankId) {
          m.ParentId = bank.Id;
        } else {
          // The folder of a bank it was copied from: kept as it is where that bank has one.
          auto existing =
              Logged(ctx, "[ID:1733913406]", [&] { return repo.MediaRepository->FindByParentId(in, parent); });
          if (!existing.Id.empty()) continue;
        }
        const std::string fresh = util::NewUUID();
        dirIds[m.Id] = fresh;
        m.Id = fresh;
        dirs.push_back(std::move(m));
      }
      for (auto m : data.Medias) {
        if (m.IsDirectory) continue;
        auto it = m.ParentId.valid ? dirIds.find(m.ParentId.value) : dirIds.end();
        if (it == dirIds.end()) continue;
        m.Id = util::NewUUID();
        m.ParentId = it->second;
        files.push_back(std::move(m));
      }
      dirs.insert(dirs.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
      if (!dirs.empty()) Logged(ctx, "[ID:1733913407]", [&] { repo.MediaRepository->SaveAllTx(ctx, tx, dirs); });
    }

    // The rows the bank names, by key inside the transaction: the archive's own where the database
    // lacks them, the database's where it has them. Two restores of one archive give two banks
    // over the one subject and competence.
    auto added = [&](std::string_view what, const std::vector<std::string>& ids) {
      for (const auto& id : ids) hai::Info(ctx, "[ID:1733913420] restored bank brought " + std::string(what) + " " + id);
    };
    writing = "matpels";
    if (!data.Subject.Id.empty())
      added("subject", Logged(ctx, "[ID:1733913409]",
                              [&] { return repo.BackupRepository->AddMissingSubjectsTx(ctx, tx, {data.Subject}); }));
    if (!data.Competence.Id.empty()) {
      writing = "competences";
      added("competence", Logged(ctx, "[ID:1733913414]", [&] {
              return repo.BackupRepository->AddMissingCompetencesTx(ctx, tx, {data.Competence});
            }));
      writing = "competence_items";
      if (!data.CompetenceItems.empty())
        added("competence item", Logged(ctx, "[ID:1733913416]", [&] {
                return repo.BackupRepository->AddMissingCompetenceItemsTx(ctx, tx, data.CompetenceItems);
              }));
    }

    writing = "banksoals";
    Logged(ctx, "[ID:1733913410]", [&] { repo.BanksoalRepository->SaveTx(ctx, tx, bank); });
    writing = "soals";
    if (!soals.empty()) Logged(ctx, "[ID:1733913411]", [&] { repo.SoalRepository->SaveAllTx(judged, tx, soals); });
    writing = "jawaban_soals";
    if (!rows.empty()) Logged(ctx, "[ID:1733913412]", [&] { repo.JawabanSoalRepository->SaveAllTx(judged, tx, rows); });
    writing = "";
    Logged(ctx, "[ID:1733913417]", [&] { tx.Commit(); });
  } catch (const component::DbError&) {
    // Still under the lock (the transaction has not ended, and a failed statement ended only the
    // work after the savepoint): no other restore has seen these files.
    removeUnclaimed(ctx, repo, cfg.Storage.Path, written);
    // The database's text names constraints, keys and rows: it stays in the log (above, with its
    // tag); the answer names the table.
    throw domain::Failure(*writing ? std::string(kRestoreRefused) + ": data " + writing + " tidak dapat ditulis"
                                   : std::string(kRestoreRefused));
  } catch (...) {
    removeUnclaimed(ctx, repo, cfg.Storage.Path, written);
    throw;
  }
  out.Unwritten = unwritten;
  return out;
}

}  // namespace cbt::service
