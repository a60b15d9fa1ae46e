#include "service/backup_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "domain/access_token.hpp"
#include "domain/auth.hpp"
#include "domain/cache.hpp"
#include "component/db.hpp"
#include "domain/check_answer.hpp"
#include "domain/db.hpp"
#include "domain/device.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal.hpp"
#include "domain/jadwal_peserta.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/setting.hpp"
#include "domain/siswa_ujian.hpp"
#include "domain/soal_repository.hpp"
#include "domain/storage.hpp"
#include "helper/backup_archive.hpp"
#include "helper/backup_payload.hpp"
#include "reader/html/text_judge.hpp"
#include "repository/sessions.hpp"
#include "util/banner.hpp"
#include "util/hai/hai.hpp"
#include "util/storage_path.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using hai::Logged;

// The ids of the records of a list (question banks, questions).
template <class T>
std::vector<std::string> idsOf(const std::vector<T>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& r : list) ids.push_back(r.Id);
  return ids;
}

// The values that more than one record of a list holds, each once, in the order first met.
template <class T, class Key>
std::vector<std::string> duplicatesOf(const std::vector<T>& list, Key key) {
  std::unordered_map<std::string_view, int> seen;
  std::vector<std::string> out;
  for (const auto& r : list)
    if (++seen[key(r)] == 2) out.emplace_back(key(r));
  return out;
}

// A restore whose database part failed, without the database's own text.
constexpr const char* kRestoreRefused = "cadangan tidak dapat dipulihkan";
// How long the caches may take to be rebuilt after a restore committed.
constexpr std::chrono::seconds kRebuildDeadline{30};

// "what: a, b, c" with at most ten values named.
std::string listed(std::string_view what, const std::vector<std::string>& values) {
  constexpr std::size_t kNamed = 10;
  std::string out(what);
  out += ": ";
  for (std::size_t i = 0; i < values.size() && i < kNamed; ++i) out += (i ? ", " : "") + values[i];
  if (values.size() > kNamed) out += " dan " + std::to_string(values.size() - kNamed) + " lainnya";
  return out;
}

class backupService final : public domain::BackupService {
 public:
  backupService(const container::Repository& repo, const container::Helper& helper, const container::Service& services,
                const config::Config& cfg)
      : repo_(repo), helper_(helper), roleMenus_(services.RoleMenuService), cfg_(cfg) {}

  void Backup(const Context& ctx) override {
    std::string payload;
    dto::BackupGeneratedSize size;
    {
      const domain::BackupGenerated doc = read_all(ctx);
      size.JurusanRows = static_cast<std::int64_t>(doc.jurusans.size());
      size.MatpelRows = static_cast<std::int64_t>(doc.matpels.size());
      size.BanksoalRows = static_cast<std::int64_t>(doc.banksoals.size());
      size.SoalsRows = static_cast<std::int64_t>(doc.soals.size());
      size.JawabanSoalsRows = static_cast<std::int64_t>(doc.jawaban_soals.size());
      size.PesertasRows = static_cast<std::int64_t>(doc.pesertas.size());
      size.MediasRows = static_cast<std::int64_t>(doc.medias.size());
      // The rows, their JSON and the payload text are held at once only here.
      const std::string text = Logged(ctx, "[ID:201122-1-243123]", [&] { return json::to_record_json(doc); });
      payload = Logged(ctx, "[ID:201122-1-233123]", [&] { return util::EncryptAES(text, cfg_.Security.BackupKey); });
    }
    const std::string archive =
        Logged(ctx, "[ID:YGBH]", [&] { return helper_.StorageHelper->StoreBackup(ctx, domain::kBackupFolder, payload); });

    const std::int64_t nowNs = timeutil::now_ns();
    const NullTime now(Time{nowNs / 1000});
    domain::Backup row;
    row.Id = nowNs;
    row.Filename = archive;
    row.Version = util::kVersion;
    row.Detail = json::to_json(size);
    row.GeneratedDate = timeutil::local_datetime(nowNs / 1000);
    row.BakType = "BAK";
    row.Status = "00";
    row.CreatedAt = now;
    row.UpdatedAt = now;
    Logged(ctx, "[ID:201216-1-267123]", [&] { repo_.BackupRepository->Save(ctx, row); });
  }

  std::vector<dto::BackupData> Index(const Context& ctx) override {
    const auto rows = Logged(ctx, "[ID:201216-1-337123]", [&] { return repo_.BackupRepository->Find(ctx); });
    std::vector<dto::BackupData> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
      out.push_back({r.Id, helper_.StorageHelper->GetAssetURL(r.Filename), r.Version, r.Detail, r.GeneratedDate,
                     r.BakType, r.Status});
    return out;
  }

  dto::RestoreResult Restore(const Context& ctx, const std::string& path) override {
    helper::ArchiveReader archive =
        Logged(ctx, "[ID:201222-1-207123]", [&] { return helper::ArchiveReader(path); });
    for (const auto& e : archive.entries()) hai::Info(ctx, "[ID:1730622692] " + e.name);
    const auto* entry = archive.payload();
    if (!entry) {
      hai::Error(ctx, "[ID:201222-1-257123]", "archive has no backup.qorv entry");
      throw domain::Failure("invalid backup archive: no backup.qorv entry");
    }
    domain::BackupGenerated doc;
    {
      const std::string text = Logged(ctx, "[ID:201222-1-267123]", [&] { return archive.Read(*entry); });
      try {
        doc = helper::OpenPayload<domain::BackupGenerated>(text, cfg_.Security.BackupKey, cfg_.Security.BackupLegacyKey,
                                                           helper::PayloadKind::Master);
      } catch (const helper::PayloadCipherError& e) {
        hai::Error(ctx, "[ID:201222-2-267123]", e.what());
        throw;
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201222-2-287123]", e.what());
        throw;
      }
    }

    refuse_duplicates(ctx, doc);
    // The question texts are judged as any stored text is (in the parse workers, before the
    // transaction): a question whose text is refused stays out, with its rows.
    dto::RestoreResult out;
    Context judged = ctx;
    if (!doc.soals.empty() || !doc.jawaban_soals.empty()) {
      auto texts = Logged(ctx, "[ID:1766001401]",
                          [&] { return reader::html::JudgeQuestions(ctx, doc.soals, doc.jawaban_soals); });
      reader::html::LeaveOutRefused(texts, doc.soals, doc.jawaban_soals);
      out.Texts = texts.Skipped();
      judged = texts.ctx;
    }
    write_tables(judged, doc);
    doc = {};
    out.CachesRebuilt = refresh_caches(ctx);
    out.Unwritten = write_files(ctx, archive);
    return out;
  }

  void Delete(const Context& ctx, const std::string& id) override {
    const auto row = Logged(ctx, "[ID:NCK2L3]", [&] { return repo_.BackupRepository->FindById(ctx, id); });
    Logged(ctx, "[ID:81UCNE]", [&] { repo_.BackupRepository->Delete(ctx, id); });
    if (row.Filename.empty()) {
      hai::Warn(ctx, "[ID:8JBD] file backup can't be identified");
      return;
    }
    // The stored name came from this server, but it is a database text: never follow it outside.
    auto rel = util::SafeRelativePath(row.Filename);
    if (!rel) {
      hai::Error(ctx, "[ID:NCWKWE]", util::PathOutside(row.Filename).what());
      return;
    }
    const std::string archive = util::CleanPath(cfg_.Storage.Path) + "/" + *rel;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(archive, ec))) {
      hai::Error(ctx, "[ID:NCWKWE]", util::ErrnoText(archive, ENOENT));
      return;
    }
    if (::unlink(archive.c_str()) != 0) {
      hai::Error(ctx, "[ID:6TRF]", util::ErrnoText(archive, errno));
      return;
    }
    std::string side = archive;  // the payload file beside it
    const auto zip = side.find(".zip");
    if (zip == std::string::npos) return;
    side.erase(zip, 4);
    if (::unlink(side.c_str()) != 0) hai::Error(ctx, "[ID:NJHYU]", util::ErrnoText(side, errno));
  }

  void DeleteTransaction(const Context& ctx) override {
    domain::Tx tx = Logged(ctx, "[ID:1733632900]", [&] { return repo_.DbRepository->Begin(ctx); });
    const Context in = domain::WithinTx(ctx, tx);
    Logged(ctx, "[ID:1733632965]", [&] { repo_.CheckAnswerRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633095]", [&] { repo_.DeviceRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633169]", [&] { repo_.HasilUjianRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633250]", [&] { repo_.JadwalRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633310]", [&] { repo_.JadwalPesertaRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633368]", [&] { repo_.JawabanPesertaRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633457]", [&] { repo_.SiswaUjianRepository->DeleteAll(in); });
    Logged(ctx, "[ID:1733633500]", [&] { tx.Commit(); });
  }

 private:
  // Our tables hold one account per e-mail and one participant per exam number; an installation
  // without those rules may have written an archive with two of one, which the inserts would
  // refuse half-way with the database's own text. Named here, before anything changes.
  static void refuse_duplicates(const Context& ctx, const domain::BackupGenerated& d) {
    const auto emails = duplicatesOf(d.users, [](const domain::User& u) -> std::string_view { return u.Email; });
    const auto numbers =
        duplicatesOf(d.pesertas, [](const domain::Peserta& p) -> std::string_view { return p.NoUjian; });
    if (emails.empty() && numbers.empty()) return;
    std::string msg = "cadangan tidak dapat dipulihkan, data ganda";
    if (!emails.empty()) msg += "; " + listed("email pengguna", emails);
    if (!numbers.empty()) msg += "; " + listed("nomor ujian peserta", numbers);
    hai::Error(ctx, "[ID:201222-3-287123]", msg);
    throw domain::Failure(msg);
  }

  // The seventeen lists, read in one read-only snapshot so that they agree with each other.
  domain::BackupGenerated read_all(const Context& ctx) {
    domain::Tx snap = Logged(ctx, "[ID:201119-0-383123]", [&] { return repo_.DbRepository->BeginSnapshot(ctx); });
    const Context in = domain::WithinTx(ctx, snap);
    domain::BackupGenerated d;
    d.jurusans = Logged(ctx, "[ID:201119-1-383123]", [&] { return repo_.JurusanRepository->Find(in); });
    d.matpels = Logged(ctx, "[ID:201119-1-393123]", [&] { return repo_.MatpelRepository->Find(in); });
    d.banksoals = Logged(ctx, "[ID:201119-1-403123]", [&] { return repo_.BanksoalRepository->Find(in); });
    if (!d.banksoals.empty())
      d.soals = Logged(ctx, "[ID:201119-1-413123]",
                       [&] { return repo_.SoalRepository->FindByBanksoalIds(in, idsOf(d.banksoals)); });
    if (!d.soals.empty())
      d.jawaban_soals = Logged(ctx, "[ID:201119-1-423123]",
                               [&] { return repo_.JawabanSoalRepository->FindBySoalIds(in, idsOf(d.soals)); });
    d.pesertas = Logged(ctx, "[ID:201119-2-423123]", [&] { return repo_.PesertaRepository->Find(in, {}); });
    d.medias = Logged(ctx, "[ID:201119-2-483123]", [&] { return repo_.MediaRepository->Find(in); });
    d.competences = Logged(ctx, "[ID:201221-1-498123]", [&] { return repo_.CompetenceRepository->Find(in, {}); });
    d.competence_items = Logged(ctx, "[ID:201221-1-508123]", [&] { return repo_.CompetenceRepository->FindItems(in); });
    d.events = Logged(ctx, "[ID:201221-1-518123]", [&] { return repo_.EventRepository->Find(in); });
    d.groups = Logged(ctx, "[ID:201221-1-538123]", [&] { return repo_.GroupRepository->Find(in); });
    d.group_members = Logged(ctx, "[ID:201221-1-548123]", [&] { return repo_.GroupMemberRepository->Find(in); });
    d.role_menus = Logged(ctx, "[ID:201221-2-548123]", [&] { return repo_.RoleMenuRepository->Find(in); });
    d.room_members = Logged(ctx, "[ID:201221-1-568123]", [&] { return repo_.RoomMemberRepository->Find(in, {}); });
    d.rooms = Logged(ctx, "[ID:201221-1-578123]", [&] { return repo_.RoomRepository->Find(in); });
    d.sesi_schedule = Logged(ctx, "[ID:201221-1-588123]", [&] { return repo_.SesiScheduleRepository->Find(in); });
    d.users = Logged(ctx, "[ID:201221-1-598123]", [&] { return repo_.UserRepository->Find(in); });
    return d;  // the snapshot ends here, before the long archive writing
  }

  // Administrators whose password or role the restored rows change, or who are not among them;
  // `before` is what the restore's own delete removed.
  static std::vector<std::string> changed_users(const std::vector<domain::User>& before,
                                                const std::vector<domain::User>& after) {
    std::unordered_map<std::string, const domain::User*> now;
    for (const auto& u : after) now.emplace(u.Id, &u);
    std::vector<std::string> out;
    for (const auto& u : before) {
      auto it = now.find(u.Id);
      if (it == now.end() || it->second->Password != u.Password || it->second->Role != u.Role) out.push_back(u.Id);
    }
    return out;
  }

  // Replaces the table of every non-empty list, all in one transaction, one restore at a time.
  // The sessions it ends go with its commit: every participant's when it replaces the
  // participants (no token is written back), and those of the administrators whose account it
  // changes or removes, told apart by the rows its own delete removed, so that a password changed
  // while it waited is compared as it was committed.
  void write_tables(const Context& ctx, const domain::BackupGenerated& d) {
    const char* writing = "";  // the list whose statement failed, for the answer
    try {
      domain::Tx tx = Logged(ctx, "[ID:201222-1-307123]", [&] { return repo_.DbRepository->Begin(ctx); });
      LockRestoreOrRefuse(ctx, *repo_.BackupRepository, tx);
      auto replace = [&](const char* list, const auto& rows, const char* delTag, const char* insTag, auto&& del,
                         auto&& ins) {
        if (rows.empty()) return;
        writing = list;
        Logged(ctx, delTag, del);
        Logged(ctx, insTag, ins);
      };
      const auto& r = repo_;
      replace("jurusans", d.jurusans, "[ID:201223-1-047123]", "[ID:201222-1-317123]",
              [&] { r.JurusanRepository->DeleteAllTx(ctx, tx); },
              [&] { r.JurusanRepository->SaveAllTx(ctx, tx, d.jurusans); });
      replace("matpels", d.matpels, "[ID:201223-1-057123]", "[ID:201222-1-327123]",
              [&] { r.MatpelRepository->DeleteAllTx(ctx, tx); },
              [&] { r.MatpelRepository->SaveAllTx(ctx, tx, d.matpels); });
      replace("banksoals", d.banksoals, "[ID:201223-1-067123]", "[ID:201222-1-347123]",
              [&] { r.BanksoalRepository->DeleteAllTx(ctx, tx); },
              [&] { r.BanksoalRepository->SaveAllTx(ctx, tx, d.banksoals); });
      replace("competence_items", d.competence_items, "[ID:201222-3-048123]", "[ID:201222-4-048123]",
              [&] { r.CompetenceRepository->DeleteItemAllCtx(ctx, tx); },
              [&] { r.CompetenceRepository->SaveItemAllTx(ctx, tx, d.competence_items); });
      replace("competences", d.competences, "[ID:201222-1-028123]", "[ID:201222-1-048123]",
              [&] { r.CompetenceRepository->DeleteAllCtx(ctx, tx); },
              [&] { r.CompetenceRepository->SaveAllTx(ctx, tx, d.competences); });
      replace("events", d.events, "[ID:201222-1-088123]", "[ID:201222-2-088123]",
              [&] { r.EventRepository->DeleteAllTx(ctx, tx); },
              [&] { r.EventRepository->SaveAllTx(ctx, tx, d.events); });
      replace("group_members", d.group_members, "[ID:201222-1-108123]", "[ID:201222-1-118123]",
              [&] { r.GroupMemberRepository->DeleteAllTx(ctx, tx); },
              [&] { r.GroupMemberRepository->SaveAllTx(ctx, tx, d.group_members); });
      replace("groups", d.groups, "[ID:201222-1-138123]", "[ID:201222-2-138123]",
              [&] { r.GroupRepository->DeleteAllTx(ctx, tx); },
              [&] { r.GroupRepository->SaveAllTx(ctx, tx, d.groups); });
      replace("soals", d.soals, "[ID:201223-1-077123]", "[ID:201222-1-357123]",
              [&] { r.SoalRepository->DeleteAllTx(ctx, tx); },
              [&] { r.SoalRepository->SaveAllTx(ctx, tx, d.soals); });
      replace("jawaban_soals", d.jawaban_soals, "[ID:201223-2-077123]", "[ID:201222-1-367123]",
              [&] { r.JawabanSoalRepository->DeleteAllTx(ctx, tx); },
              [&] { r.JawabanSoalRepository->SaveAllTx(ctx, tx, d.jawaban_soals); });
      // The inserted rows hold no session token: the repository writes none.
      replace("pesertas", d.pesertas, "[ID:201223-1-097123]", "[ID:201222-2-367123]",
              [&] { r.PesertaRepository->DeleteAllTx(ctx, tx); },
              [&] { r.PesertaRepository->SaveAllTx(ctx, tx, d.pesertas); });
      replace("medias", d.medias, "[ID:201223-2-097123]", "[ID:201222-1-387123]",
              [&] { r.MediaRepository->DeleteAllTx(ctx, tx); },
              [&] { r.MediaRepository->SaveAllTx(ctx, tx, d.medias); });
      replace("role_menus", d.role_menus, "[ID:201222-1-178123]", "[ID:201222-2-178123]",
              [&] { r.RoleMenuRepository->DeleteAllTx(ctx, tx); },
              [&] { r.RoleMenuRepository->SaveAllTx(ctx, tx, d.role_menus); });
      replace("room_members", d.room_members, "[ID:201222-1-198123]", "[ID:201222-1-208123]",
              [&] { r.RoomMemberRepository->DeleteAllTx(ctx, tx); },
              [&] { r.RoomMemberRepository->SaveAllTx(ctx, tx, d.room_members); });
      replace("rooms", d.rooms, "[ID:201222-1-218123]", "[ID:201222-1-228123]",
              [&] { r.RoomRepository->DeleteAllTx(ctx, tx); },
              [&] { r.RoomRepository->SaveAllTx(ctx, tx, d.rooms); });
      replace("sesi_schedule", d.sesi_schedule, "[ID:201222-1-238123]", "[ID:201222-2-238123]",
              [&] { r.SesiScheduleRepository->DeleteAllTx(ctx, tx); },
              [&] { r.SesiScheduleRepository->SaveAllTx(ctx, tx, d.sesi_schedule); });
      std::vector<domain::User> removed;
      replace("users", d.users, "[ID:201222-1-258123]", "[ID:201222-2-258123]",
              [&] { removed = r.UserRepository->DeleteAllTx(ctx, tx); },
              [&] { r.UserRepository->SaveAllTx(ctx, tx, d.users); });
      if (!removed.empty()) {
        writing = "personal_access_tokens";
        const auto changed = changed_users(removed, d.users);
        // Their token rows go with the rest, and their sessions end once it commits.
        Logged(ctx, "[ID:201222-4-258123]", [&] { r.AccessTokenRepository->DeleteByUserIdsTx(ctx, tx, changed); });
      }
      writing = "";
      Logged(ctx, "[ID:201222-1-397123]", [&] { tx.Commit(); });
    } catch (const component::DbError& e) {
      // The database's text names constraints, keys and rows: it stays in the log (above, with its
      // tag); the answer names the list.
      throw domain::Failure(*writing ? std::string(kRestoreRefused) + ": data " + writing + " tidak dapat ditulis"
                                     : std::string(kRestoreRefused));
    }
  }

  // After the commit, the guards see the restored tables at once: the cached administrators are
  // read again from the restored rows (the sessions the restore ended went with its commit), and
  // the role permission maps are rebuilt from the committed rows. Answers whether the maps were;
  // when they were not, a missing one is read from the table at its next use.
  bool refresh_caches(const Context& ctx) {
    // A token check of either kind that read the old tables must not keep what it caches after
    // this: every generation moves, the administrators' entries go.
    sessions::Refresh(repo_.CacheGeneralRepository.get(), sessions::Kind::User, "", {}, domain::kUserCachePrefix);
    // The restore's own work is done: the rebuild gets a deadline of its own.
    const Context after = ctx.without_deadline().with_timeout(kRebuildDeadline);
    bool rebuilt = true;
    if (roleMenus_) rebuilt = roleMenus_->Rebuild(after);
    try {
      if (helper_.SettingSingletonHelper) helper_.SettingSingletonHelper->Load(after);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:201222-1-417123]", e.what());
    }
    return rebuilt;
  }

  // The stored files, in archive order, each confined to the storage folder. Returns how many
  // entries were not written; each is logged with its reason.
  std::size_t write_files(const Context& ctx, helper::ArchiveReader& archive) {
    std::size_t unwritten = 0;
    for (const auto& e : archive.entries()) {
      if (e.name == helper::kPayloadEntry) continue;
      if (e.is_dir && !e.is_symlink) continue;  // folders are made for the files inside them
      const auto r = archive.Extract(e, cfg_.Storage.Path, helper::BackupKind::Master);
      if (r.outcome == helper::ArchiveReader::Outcome::Written) continue;
      ++unwritten;
      hai::Warn(ctx, "[ID:1730622693] stored file not written: " + e.name + ": " + r.error);
    }
    return unwritten;
  }

  container::Repository repo_;
  container::Helper helper_;
  std::shared_ptr<domain::RoleMenuService> roleMenus_;
  const config::Config& cfg_;
};

}  // namespace

void LockRestoreOrRefuse(const Context& ctx, domain::BackupRepository& backups, domain::Tx& tx) {
  try {
    backups.LockRestoreTx(ctx, tx);
  } catch (const domain::DeadlineExceeded&) {
    hai::Error(ctx, "[ID:201222-1-308123]", "another restore held the lock until the deadline");
    throw domain::ErrRestoreRunning;
  }
}

std::shared_ptr<domain::BackupService> NewBackupService(const container::Repository& repo,
                                                        const container::Helper& helper,
                                                        const container::Service& services,
                                                        const config::Config& cfg) {
  return std::make_shared<backupService>(repo, helper, services, cfg);
}

}  // namespace cbt::service
