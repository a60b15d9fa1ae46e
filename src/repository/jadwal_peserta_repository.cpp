/*
 * Stores JadwalPeserta rows, which pair a jadwal_id with a peserta_id, in the jadwals_peserta
 * table. Reads and deletes by a list of values refuse an empty list by throwing. For a change that
 * depends on the rows already there, the Tx calls work as a set: lock the list of one schedule,
 * read the rows of the participants concerned, then save, all in one transaction.
 */
#include "repository/jadwal_peserta_repository.hpp"

#include "repository/id_list.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::JadwalPeserta;

constexpr const char* kTable = "jadwals_peserta";

class jadwalPesertaRepository final : public domain::JadwalPesertaRepository {
 public:
  explicit jadwalPesertaRepository(Db db) : db_(std::move(db)) {}

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }

  void DeleteByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    db_.on(ctx).exec(Delete(kTable).where_in("id", non_empty(ids, "id")));
  }

  std::vector<JadwalPeserta> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<JadwalPeserta>(Select(columns<JadwalPeserta>()).from(kTable).where_in("id", non_empty(ids, "id")));
  }

  JadwalPeserta FindByJadwalAndPeserta(const Context& ctx, const std::string& jadwalId,
                                       const std::string& pesertaId) override {
    // Starts as a default record and is returned without a separate found flag.
    JadwalPeserta row;
    db_.on(ctx).first(Select(columns<JadwalPeserta>())
                          .from(kTable)
                          .where("jadwal_id = ?", jadwalId)
                          .where("peserta_id = ?", pesertaId)
                          .limit(1),
                      row);
    return row;
  }

  std::vector<JadwalPeserta> FindByJadwalIds(const Context& ctx, const std::vector<std::string>& jadwalIds) override {
    return db_.on(ctx).list<JadwalPeserta>(
        Select(columns<JadwalPeserta>()).from(kTable).where_in("jadwal_id", non_empty(jadwalIds, "jadwal_id")));
  }

  void SaveAll(const Context& ctx, const std::vector<JadwalPeserta>& rows) override {
    db_.on(ctx).insert_records(kTable, rows);
  }

  void LockListTx(const Context&, domain::Tx& tx, const std::string& jadwalId) override {
    // The advisory lock is taken on a number pair, not on rows, so it also works for a schedule
    // that has no rows yet. PostgreSQL frees it when the transaction ends. It holds back just
    // those who take the same lock, and two ids with an equal hash merely wait for each other.
    db_.on(tx).query(sql("SELECT pg_advisory_xact_lock(?::int, hashtext(?))", domain::kSpecialListLockClass, jadwalId));
  }

  std::vector<JadwalPeserta> FindByJadwalAndPesertaIdsTx(const Context&, domain::Tx& tx, const std::string& jadwalId,
                                                         const std::vector<std::string>& pesertaIds) override {
    return db_.on(tx).list<JadwalPeserta>(Select(columns<JadwalPeserta>())
                                              .from(kTable)
                                              .where("jadwal_id = ?", jadwalId)
                                              .where_in("peserta_id", non_empty(pesertaIds, "peserta_id")));
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<JadwalPeserta>& rows) override {
    // Rows become visible to others with the caller's commit, which is also when the list lock is
    // freed.
    db_.on(tx).insert_records(kTable, rows);
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::JadwalPesertaRepository> NewJadwalPesertaRepository(component::Db db) {
  return std::make_shared<jadwalPesertaRepository>(std::move(db));
}

}  // namespace cbt::repository
