#include "repository/jadwal_repository.hpp"

#include "repository/id_list.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Jadwal;

constexpr const char* kTable = "jadwals";

Select base() { return Select(columns<Jadwal>()).from(kTable); }

class jadwalRepository final : public domain::JadwalRepository {
 public:
  explicit jadwalRepository(Db db) : db_(std::move(db)) {}

  std::int64_t Count(const Context& ctx, const dto::QueryJadwal& q) override {
    Select s;
    s.column("count(*)").from(kTable);
    if (!q.CreatedBy.empty()) s.where("created_by = ?", q.CreatedBy);
    return db_.on(ctx).scalar<std::int64_t>(s).value_or(0);
  }

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }

  void DeleteById(const Context& ctx, const std::string& id) override {
    db_.on(ctx).exec(Delete(kTable).where("id = ?", id));
  }

  std::vector<Jadwal> Find(const Context& ctx, const dto::QueryJadwal& q) override {
    Select s = base();
    if (!q.CreatedBy.empty()) s.where("created_by = ?", q.CreatedBy);
    if (q.Status >= 0) s.where("status_ujian = ?", q.Status);
    if (!q.StartDate.empty()) s.where("tanggal >= ?", q.StartDate);
    if (!q.EndDate.empty()) s.where("tanggal <= ?", q.EndDate);
    return db_.on(ctx).list<Jadwal>(s.order_by("created_at DESC"));
  }

  std::vector<Jadwal> FindActive(const Context& ctx) override {
    return db_.on(ctx).list<Jadwal>(
        base().where("status_ujian = ?", domain::kJadwalActive).order_by("created_at DESC"));
  }

  std::vector<Jadwal> FindByEventIds(const Context& ctx, const std::vector<std::string>& eventIds) override {
    return db_.on(ctx).list<Jadwal>(base().where_in("event_id", non_empty(eventIds, "event_id")));
  }

  void FindById(const Context& ctx, const std::string& id, Jadwal& out) override {
    out = Jadwal{};
    db_.on(ctx).first(base().where("id = ?", id).limit(1), out);
  }

  std::vector<Jadwal> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Jadwal>(base().where_in("id", non_empty(ids, "id")));
  }

  std::vector<Jadwal> FindByIdsAndEventId(const Context& ctx, const std::vector<std::string>& ids,
                                          const std::string& eventId) override {
    return db_.on(ctx).list<Jadwal>(base().where_in("id", non_empty(ids, "id")).where("event_id = ?", eventId));
  }

  void Save(const Context& ctx, const Jadwal& j) override { db_.on(ctx).exec(Insert(kTable).record(j)); }

  void Update(const Context& ctx, const Jadwal& j) override { db_.on(ctx).exec(update_of(j)); }

  void FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id, Jadwal& out) override {
    out = Jadwal{};
    db_.on(tx).first(base().where("id = ?", id).suffix("FOR UPDATE"), out);
  }

  void ResumeTx(const Context&, domain::Tx& tx, const std::string& id, const std::string& tanggal,
                const Time& updatedAt) override {
    db_.on(tx).exec(component::Update(kTable)
                        .set("status_ujian", domain::kJadwalActive)
                        .set("paused_at", NullTime::none())
                        .set("tanggal", tanggal)
                        .set("updated_at", updatedAt)
                        .where("id = ?", id));
  }

 private:
  static Stmt update_of(const Jadwal& j) { return component::Update(kTable).set_record(j).where("id = ?", j.Id); }

  Db db_;
};

}  // namespace

std::shared_ptr<domain::JadwalRepository> NewJadwalRepository(component::Db db) {
  return std::make_shared<jadwalRepository>(std::move(db));
}

}  // namespace cbt::repository
