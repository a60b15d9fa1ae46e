#include "repository/backup_repository.hpp"

#include "repository/insert_new.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Backup;

constexpr const char* kTable = "backups";
constexpr std::int64_t kListed = 25;
// The advisory lock of restores: one number, taken by every restore, master or bank, before its
// first write. A transaction lock, so it goes with the restore's commit or rollback, a failed one
// included (and with a failing statement, unless a savepoint follows the lock).
constexpr std::int64_t kRestoreLock = 0x43425452455354;  // "CBTREST"

class backupRepository final : public domain::BackupRepository {
 public:
  explicit backupRepository(Db db) : db_(std::move(db)) {}

  std::vector<Backup> Find(const Context& ctx) override {
    return db_.on(ctx).list<Backup>(
        Select(columns<Backup>()).from(kTable).order_by("created_at DESC NULLS LAST, id DESC").limit(kListed));
  }

  // The id stays a text: the database reads it as the integer column's type, so a text that is no
  // number is its error, as for every other caller of this route.
  Backup FindById(const Context& ctx, const std::string& id) override {
    Backup b;
    db_.on(ctx).first(Select(columns<Backup>()).from(kTable).where("id = ?", id).limit(1), b);
    return b;
  }

  void Save(const Context& ctx, const Backup& backup) override { db_.on(ctx).exec(Insert(kTable).record(backup)); }

  void Delete(const Context& ctx, const std::string& id) override {
    db_.on(ctx).exec(component::Delete(kTable).where("id = ?", id));
  }

  void LockRestoreTx(const Context&, domain::Tx& tx) override {
    db_.on(tx).exec(sql("SELECT pg_advisory_xact_lock(?::bigint)", kRestoreLock));
  }

  void KeepLockThroughFailuresTx(const Context&, domain::Tx& tx) override {
    db_.on(tx).exec(sql("SAVEPOINT restore_work"));
  }

  std::vector<std::string> AddMissingSubjectsTx(const Context& ctx, domain::Tx& tx,
                                                const std::vector<domain::Matpel>& rows) override {
    return ids(UniqueKey<domain::Matpel, &domain::Matpel::Id>{"matpels"}.insert_new(db_, ctx, &tx, rows, "id"));
  }

  std::vector<std::string> AddMissingCompetencesTx(const Context& ctx, domain::Tx& tx,
                                                   const std::vector<domain::Competence>& rows) override {
    return ids(
        UniqueKey<domain::Competence, &domain::Competence::Id>{"competences"}.insert_new(db_, ctx, &tx, rows, "id"));
  }

  std::vector<std::string> AddMissingCompetenceItemsTx(const Context& ctx, domain::Tx& tx,
                                                       const std::vector<domain::CompetenceItem>& rows) override {
    return ids(UniqueKey<domain::CompetenceItem, &domain::CompetenceItem::Id>{"competence_items"}.insert_new(
        db_, ctx, &tx, rows, "id"));
  }

  std::vector<std::string> MediaNamed(const Context& ctx, const std::vector<std::string>& storagePaths) override {
    std::vector<std::string> out;
    if (storagePaths.empty()) return out;
    const auto r = db_.on(ctx).query(
        sql("SELECT DISTINCT name FROM medias WHERE name = ANY(?::text[])", pg_array(storagePaths)));
    for (const auto& row : r) out.push_back(field_as<std::string>(row[0]));
    return out;
  }

 private:
  template <class T>
  static std::vector<std::string> ids(const std::vector<T>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.Id);
    return out;
  }

  Db db_;
};

}  // namespace

std::shared_ptr<domain::BackupRepository> NewBackupRepository(component::Db db) {
  return std::make_shared<backupRepository>(std::move(db));
}

}  // namespace cbt::repository
