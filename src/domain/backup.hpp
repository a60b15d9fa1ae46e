#pragma once
// Master-data backups: the seventeen tables of reference data (not the exam transactions) as one
// encrypted payload, zipped with the stored files (see helper/backup_archive.hpp for the layout and
// helper/backup_payload.hpp for the cipher); the list of backups in table "backups"; the restore
// of an archive in one transaction; deletion of backups and of the exam transaction data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/event.hpp"
#include "domain/group.hpp"
#include "domain/jurusan.hpp"
#include "domain/matpel.hpp"
#include "domain/media.hpp"
#include "domain/menu.hpp"
#include "domain/peserta.hpp"
#include "domain/room.hpp"
#include "domain/sesi_schedule.hpp"
#include "domain/soal.hpp"
#include "domain/user.hpp"
#include "dto/backup_dto.hpp"
#include "dto/skipped_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

inline constexpr const char* kBackupFolder = "qorv-backup";

// A row of "backups".
struct Backup {
  std::int64_t Id = 0;        // nanoseconds since the Unix epoch at the backup
  std::string Filename;       // storage path: "qorv-backup/data-master-<ULID>.qorv.zip"
  std::string Version;        // the program's version
  std::string Detail;         // JSON of dto::BackupGeneratedSize
  std::string GeneratedDate;  // local time "YYYY-MM-DD hh:mm:ss"
  std::string BakType;        // "BAK"
  std::string Status;         // "00"
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Backup,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Filename, "filename", ""),
  CBT_FIELD(Version, "version", ""),
  CBT_FIELD(Detail, "detail", ""),
  CBT_FIELD(GeneratedDate, "generated_date", ""),
  CBT_FIELD(BakType, "bak_type", ""),
  CBT_FIELD(Status, "status", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// The payload document of a master-data archive. Its top level is written in snake_case while the
// records inside keep their declared field names, so the members are named as the keys: the
// whole-record writer and reader take the member names. The order is the order written.
struct BackupGenerated {
  std::vector<Jurusan> jurusans;
  std::vector<Matpel> matpels;
  std::vector<Banksoal> banksoals;
  std::vector<CompetenceItem> competence_items;
  std::vector<Competence> competences;
  std::vector<Event> events;
  std::vector<GroupMember> group_members;
  std::vector<Group> groups;
  std::vector<Soal> soals;                // question texts in plain form
  std::vector<JawabanSoal> jawaban_soals;  // answer-key texts in plain form
  std::vector<Peserta> pesertas;          // passwords in plain form
  std::vector<Media> medias;
  std::vector<RoleMenu> role_menus;
  std::vector<RoomMember> room_members;
  std::vector<Room> rooms;
  std::vector<SesiSchedule> sesi_schedule;
  std::vector<User> users;
};
CBT_RECORD(BackupGenerated,
  CBT_FIELD(jurusans, "jurusans", ""),
  CBT_FIELD(matpels, "matpels", ""),
  CBT_FIELD(banksoals, "banksoals", ""),
  CBT_FIELD(competence_items, "competence_items", ""),
  CBT_FIELD(competences, "competences", ""),
  CBT_FIELD(events, "events", ""),
  CBT_FIELD(group_members, "group_members", ""),
  CBT_FIELD(groups, "groups", ""),
  CBT_FIELD(soals, "soals", ""),
  CBT_FIELD(jawaban_soals, "jawaban_soals", ""),
  CBT_FIELD(pesertas, "pesertas", ""),
  CBT_FIELD(medias, "medias", ""),
  CBT_FIELD(role_menus, "role_menus", ""),
  CBT_FIELD(room_members, "room_members", ""),
  CBT_FIELD(rooms, "rooms", ""),
  CBT_FIELD(sesi_schedule, "sesi_schedule", ""),
  CBT_FIELD(users, "users", ""))

// Failures are thrown as the database reports them.
class BackupRepository {
 public:
  virtual ~BackupRepository() = default;
  // The newest 25 rows by created_at.
  virtual std::vector<Backup> Find(const Context& ctx) = 0;
  // The row of that id (compared with the integer column: a text that is no integer is the
  // database's error); a zero record when there is none.
  virtual Backup FindById(const Context& ctx, const std::string& id) = 0;
  virtual void Save(const Context& ctx, const Backup& backup) = 0;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // The lock every restore, master or bank, takes first, held until `tx` ends: one restore at a
  // time. Waits for the restore that holds it, within the context's deadline.
  virtual void LockRestoreTx(const Context& ctx, Tx& tx) = 0;
  // A savepoint in `tx`, after the lock: a statement that fails later aborts only the work after
  // it, and the lock stays held until `tx` ends (PostgreSQL releases a transaction's locks at
  // the failing statement itself), so that a failed restore can still put right what it did
  // outside the database before another restore starts.
  virtual void KeepLockThroughFailuresTx(const Context& ctx, Tx& tx) = 0;

  // A bank restore's subject, competence and competence items, each inserted by its id inside
  // `tx` unless a row of that id is there already (ON CONFLICT (id) DO NOTHING: an insert of the
  // same id in flight elsewhere is waited for, never a duplicate key). Each answers the ids of
  // the rows it inserted.
  virtual std::vector<std::string> AddMissingSubjectsTx(const Context& ctx, Tx& tx,
                                                         const std::vector<Matpel>& rows) = 0;
  virtual std::vector<std::string> AddMissingCompetencesTx(const Context& ctx, Tx& tx,
                                                            const std::vector<Competence>& rows) = 0;
  virtual std::vector<std::string> AddMissingCompetenceItemsTx(const Context& ctx, Tx& tx,
                                                                const std::vector<CompetenceItem>& rows) = 0;
  // Of these storage paths, those a committed media row names (read on the pool).
  virtual std::vector<std::string> MediaNamed(const Context& ctx, const std::vector<std::string>& storagePaths) = 0;
};

// Every failure is logged with its tag and thrown; the routes answer it as "01" with status 500.
class BackupService {
 public:
  virtual ~BackupService() = default;
  // Reads the seventeen tables in one snapshot, writes the archive and records its row.
  virtual void Backup(const Context& ctx) = 0;
  // Removes the row and its two files; file failures are only logged.
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // Empties the seven tables of exam transactions in one transaction.
  virtual void DeleteTransaction(const Context& ctx) = 0;
  // The newest 25 backups, newest first; never null.
  virtual std::vector<dto::BackupData> Index(const Context& ctx) = 0;
  // Replaces the tables of every non-empty list of the archive in one transaction, one restore at a
  // time, ends the sessions of every account it changed or removed, rebuilds the caches from the
  // committed rows, then writes its stored files. A restore that finds another one running waits
  // for it within its deadline, and is refused with a message that says so when that passes.
  // Answers the stored-file entries that were not written (each logged), whether the caches were
  // rebuilt, and the question texts not stored as they came (a question whose text is refused is
  // left out with its rows).
  virtual dto::RestoreResult Restore(const Context& ctx, const std::string& path) = 0;
};

}  // namespace cbt::domain
