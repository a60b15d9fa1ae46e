/*
 * Stores Jadwal records in the jadwals table and splits their changes into narrow updates, so that
 * an edit of the details cannot overwrite a state or pause written meanwhile. Deletes and updates
 * outside a transaction go through of_row(), which can limit them to one author, and report
 * whether a row was hit. Pausing and resuming name the state they start from in the UPDATE itself,
 * which makes the check and the change one step.
 */
#include "repository/jadwal_repository.hpp"

#include "repository/id_list.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Jadwal;

constexpr const char* kTable = "jadwals";

Select base() { return Select(columns<Jadwal>()).from(kTable); }

// The columns an edit of the schedule writes; the state, the pause, the open session, the author
// and the creation time each belong to an operation of their own.
bool is_detail_column(std::string_view c) {
  // A new field of Jadwal is not written by UpdateDetails until its column is added to this list.
  for (std::string_view k : {"banksoal_id", "group_ids", "alias", "tanggal", "mulai", "lama", "min_test",
                             "transition_time", "event_id", "setting", "mulai_sesi", "view_result", "participant",
                             "updated_at"})
    if (c == k) return true;
  return false;
}

// The row `id`, and only the author's when one is given.
template <class S>
S& of_row(S& s, const std::string& id, const std::string& author) {
  s.where("id = ?", id);
  // An empty author means no restriction. With one given, a foreign schedule matches no row, so
  // callers get the same false as for an unknown id.
  if (!author.empty()) s.where("created_by = ?", author);
  return s;
}

class jadwalRepository final : public domain::JadwalRepository {
 public:
  explicit jadwalRepository(Db db) : db_(std::move(db)) {}

  std::int64_t Count(const Context& ctx, const dto::QueryJadwal& q) override {
    // Of the query only CreatedBy is used here; Find also looks at the state and the dates.
    Select s;
    s.column("count(*)").from(kTable);
    if (!q.CreatedBy.empty()) s.where("created_by = ?", q.CreatedBy);
    return db_.on(ctx).scalar<std::int64_t>(s).value_or(0);
  }

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }

  bool DeleteById(const Context& ctx, const std::string& id, const std::string& author) override {
    // A named object, because of_row() takes and returns a reference and could not bind to a
    // temporary.
    Delete d(kTable);
    return db_.on(ctx).exec(of_row(d, id, author)) > 0;
  }

  std::vector<Jadwal> Find(const Context& ctx, const dto::QueryJadwal& q) override {
    Select s = base();
    if (!q.CreatedBy.empty()) s.where("created_by = ?", q.CreatedBy);
    // Zero is a state to filter by; a negative Status means all states.
    if (q.Status >= 0) s.where("status_ujian = ?", q.Status);
    if (!q.StartDate.empty()) s.where("tanggal >= ?", q.StartDate);
    // Both ends of the date range are included, and either may be left empty.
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

  bool UpdateDetails(const Context& ctx, const Jadwal& j, const std::string& author) override {
    component::Update u(kTable);
    // Walks the fields of the record and sets those the list names; id, created_by and
    // status_ujian are not among them and keep their stored values.
    fields::for_each<Jadwal>([&](const auto& f) {
      if (is_detail_column(f.column)) u.set(f.column, j.*(f.ptr));
    });
    return db_.on(ctx).exec(of_row(u, j.Id, author)) > 0;
  }

  bool UpdateStatus(const Context& ctx, const std::string& id, std::int64_t status,
                    const std::string& author) override {
    component::Update u(kTable);
    u.set("status_ujian", status);
    return db_.on(ctx).exec(of_row(u, id, author)) > 0;
  }

  bool UpdateSesi(const Context& ctx, const std::string& id, std::int64_t sesi, const std::string& author) override {
    component::Update u(kTable);
    u.set("sesi", sesi);
    return db_.on(ctx).exec(of_row(u, id, author)) > 0;
  }

  bool PauseIfActive(const Context& ctx, const std::string& id, const Time& pausedAt,
                     const std::string& author) override {
    component::Update u(kTable);
    u.set("status_ujian", domain::kJadwalPaused).set("paused_at", pausedAt);
    // Of two pauses at once, the second finds the state changed and returns false, so paused_at
    // keeps the time of the first.
    return db_.on(ctx).exec(of_row(u, id, author).where("status_ujian = ?", domain::kJadwalActive)) > 0;
  }

  bool UpdateAuthor(const Context& ctx, const std::string& id, const std::string& target,
                    const std::string& author) override {
    component::Update u(kTable);
    u.set("created_by", target);
    return db_.on(ctx).exec(of_row(u, id, author)) > 0;
  }

  void FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id, Jadwal& out) override {
    out = Jadwal{};
    // Locks the schedule until the transaction ends, so that what is decided from `out` still
    // holds when ResumeTx writes in the same transaction.
    db_.on(tx).first(base().where("id = ?", id).suffix("FOR UPDATE"), out);
  }

  bool ResumeTx(const Context&, domain::Tx& tx, const std::string& id, const std::string& tanggal,
                const Time& updatedAt) override {
    // Clears paused_at together with the state, so no pause time stays on a resumed schedule.
    // False means that the id is unknown or the schedule was not paused. No author is tested here.
    return db_.on(tx).exec(component::Update(kTable)
                               .set("status_ujian", domain::kJadwalActive)
                               .set("paused_at", NullTime::none())
                               .set("tanggal", tanggal)
                               .set("updated_at", updatedAt)
                               .where("id = ?", id)
                               .where("status_ujian = ?", domain::kJadwalPaused)) > 0;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::JadwalRepository> NewJadwalRepository(component::Db db) {
  return std::make_shared<jadwalRepository>(std::move(db));
}

}  // namespace cbt::repository
