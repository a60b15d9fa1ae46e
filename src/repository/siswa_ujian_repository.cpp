/*
 * Keeps the attempts of participants on schedules: lookups, a filtered page, and the writes that
 * move an attempt from one state to the next. State changes come in two forms. Methods taking a
 * transaction expect the caller to lock the row first and then write it back, while the
 * conditional updates put the expected state into their WHERE clause and report by their result
 * whether it still held. Single-row lookups fill an out parameter and do not signal a missing row.
 */
#include "repository/siswa_ujian_repository.hpp"

#include "domain/jadwal.hpp"
#include "repository/id_list.hpp"
#include "util/time.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::SiswaUjian;

constexpr const char* kTable = "siswa_ujians";

// Selects without a table alias, for queries on this table alone. Queries that join build their
// own select under the alias s, since column names such as id or status_ujian would be ambiguous
// there.
Select base() { return Select(columns<SiswaUjian>()).from(kTable); }

class siswaUjianRepository final : public domain::SiswaUjianRepository {
 public:
  explicit siswaUjianRepository(Db db) : db_(std::move(db)) {}

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }

  void DeleteById(const Context& ctx, const std::string& id) override {
    db_.on(ctx).exec(Delete(kTable).where("id = ?", id));
  }

  // The running-attempt rule, the one place it is written: started, on an active schedule (a
  // paused one hides it), created during the participant's local today, latest update first.
  // Served by siswa_ujians_running_idx.
  void FindActiveLatestByPesertaId(const Context& ctx, const std::string& pesertaId, SiswaUjian& out) override {
    // The local day is turned into two instants once, so created_at is compared directly and no
    // row needs a date conversion.
    const auto today = domain::LocalDayOf(timeutil::now_us());
    one(ctx,
        Select(columns<SiswaUjian>("s"))
            .from("siswa_ujians s")
            .join("JOIN jadwals j ON j.id = s.jadwal_id")
            .where("j.status_ujian = ?", domain::kJadwalActive)
            .where("s.peserta_id = ?", pesertaId)
            .where("s.status_ujian = ?", domain::kUjianStarted)
            .where("s.created_at > ?", Time{today.StartUs})
            .where("s.created_at < ?", Time{today.EndUs})
            .order_by("s.updated_at DESC")
            .limit(1),
        out);
  }

  void FindById(const Context& ctx, const std::string& id, SiswaUjian& out) override {
    one(ctx, base().where("id = ?", id).limit(1), out);
  }

  std::vector<SiswaUjian> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<SiswaUjian>(base().where_in("id", non_empty(ids, "id")));
  }

  std::vector<SiswaUjian> FindByJadwalId(const Context& ctx, const std::string& jadwalId) override {
    return db_.on(ctx).list<SiswaUjian>(base().where("jadwal_id = ?", jadwalId));
  }

  std::vector<SiswaUjian> FindByPesertaId(const Context& ctx, const std::string& pesertaId) override {
    return db_.on(ctx).list<SiswaUjian>(base().where("peserta_id = ?", pesertaId));
  }

  void FindByPesertaIdAndBanksoalId(const Context& ctx, const std::string& pesertaId, const std::string& banksoalId,
                                    SiswaUjian& out) override {
    one(ctx, base().where("peserta_id = ?", pesertaId).where("banksoal_id = ?", banksoalId).limit(1), out);
  }

  void FindByPesertaIdAndBanksoalIdAndJadwalId(const Context& ctx, const std::string& pesertaId,
                                               const std::string& banksoalId, const std::string& jadwalId,
                                               SiswaUjian& out) override {
    one(ctx,
        base()
            .where("peserta_id = ?", pesertaId)
            .where("banksoal_id = ?", banksoalId)
            .where("jadwal_id = ?", jadwalId)
            .limit(1),
        out);
  }

  void FindByPesertaIdAndJadwalId(const Context& ctx, const std::string& pesertaId, const std::string& jadwalId,
                                  SiswaUjian& out) override {
    one(ctx, base().where("peserta_id = ?", pesertaId).where("jadwal_id = ?", jadwalId).limit(1), out);
  }

  std::vector<SiswaUjian> FindByPesertaIdAndJadwalIds(const Context& ctx, const std::string& pesertaId,
                                                      const std::vector<std::string>& jadwalIds) override {
    return db_.on(ctx).list<SiswaUjian>(
        base().where("peserta_id = ?", pesertaId).where_in("jadwal_id", non_empty(jadwalIds, "jadwal_id")));
  }

  dto::Pagination<SiswaUjian> Paginate(const Context& ctx, const dto::QuerySiswaUjian& q) override {
    // A copy is corrected, as the query is const. Both limits are put right before p.offset() is
    // computed and before the page is returned, so the result reports the values really used: a
    // request for page 0 comes back as page 1.
    dto::PaginationReq p = q.Pagination;
    if (p.Page < 1) p.Page = 1;
    if (p.PerPage < 1) p.PerPage = dto::PaginationReq{}.PerPage;

    Select rows(columns<SiswaUjian>("s"));
    // The join on group_members below gives one row per membership. An attempt whose participant
    // is in two of the requested groups would be listed twice without DISTINCT, and the count
    // takes distinct ids for the same reason.
    rows.distinct();
    Select count;
    count.column("count(DISTINCT s.id)");
    // Both selects get their filters in one loop, so the total is counted over the same conditions
    // as the rows. A filter added to only one of them would make the page numbers wrong.
    for (Select* s : {&rows, &count}) {
      s->from("siswa_ujians s").where("s.jadwal_id = ?", q.JadwalId);
      if (!q.Peserta.empty())
        s->join("JOIN pesertas p ON p.id = s.peserta_id")
            .where("p.no_ujian LIKE ? ESCAPE '\\'", like_contains(q.Peserta));
      // Zero is a filter value like the others; only a negative status means no filter.
      if (q.Status >= 0) s->where("s.status_ujian = ?", q.Status);
      if (!q.GroupId.empty())
        s->join("JOIN group_members gm ON gm.student_id = s.peserta_id").where_in("gm.group_id", q.GroupId);
    }
    // The id settles ties between equal creation times, so a row does not wander between pages.
    // PostgreSQL accepts only selected expressions as sort keys under SELECT DISTINCT, which
    // limits what can be added here.
    rows.order_by("s.created_at DESC, s.id").limit(p.PerPage).offset(p.offset());
    auto data = db_.on(ctx).list<SiswaUjian>(rows);
    const auto total = db_.on(ctx).scalar<std::int64_t>(count).value_or(0);
    return dto::Pagination<SiswaUjian>::make(p, total, std::move(data));
  }

  void Save(const Context& ctx, const SiswaUjian& rec) override { db_.on(ctx).exec(Insert(kTable).record(rec)); }

  // Writes the whole record by id without testing its state. The record should have been read
  // under FindByIdForUpdateTx in the same transaction, or changes made by others since the read
  // are overwritten.
  void UpdateTx(const Context&, domain::Tx& tx, const SiswaUjian& rec) override { db_.on(tx).exec(update_of(rec)); }

  // The row stays locked until the transaction ends, which makes a read, change and UpdateTx
  // sequence on it atomic. A missing id leaves an empty record and locks nothing.
  void FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id, SiswaUjian& out) override {
    out = SiswaUjian{};
    db_.on(tx).first(base().where("id = ?", id).suffix("FOR UPDATE"), out);
  }

  // Locks the rows in id order, so that two transactions closing the same schedule wait for each
  // other instead of deadlocking.
  std::vector<SiswaUjian> FindUnfinishedByJadwalIdForUpdateTx(const Context&, domain::Tx& tx,
                                                              const std::string& jadwalId) override {
    // The state is tested again on the row's latest version once a lock waited for is granted,
    // so an attempt closed meanwhile is not returned.
    return db_.on(tx).list<SiswaUjian>(base()
                                           .where("jadwal_id = ?", jadwalId)
                                           .where("status_ujian <> ?", domain::kUjianFinished)
                                           .order_by("id")
                                           .suffix("FOR UPDATE"));
  }

  // Only these three columns are taken from the record; its other fields are ignored, and
  // mulai_ujian keeps its value.
  void ShiftTimesTx(const Context&, domain::Tx& tx, const SiswaUjian& rec) override {
    db_.on(tx).exec(component::Update(kTable)
                        .set("created_at", rec.CreatedAt)
                        .set("updated_at", rec.UpdatedAt)
                        .set("mulai_ujian_shadow", rec.MulaiUjianShadow)
                        .where("id = ?", rec.Id));
  }

  void DeleteByIdTx(const Context&, domain::Tx& tx, const std::string& id) override {
    db_.on(tx).exec(Delete(kTable).where("id = ?", id));
  }

  // The state is tested in the update itself, so a late report of remaining time cannot alter an
  // attempt that has been closed meanwhile. False means there is no such attempt or it is not in
  // the started state.
  bool UpdateRemainingTime(const Context& ctx, const std::string& id, std::int64_t sisaWaktu,
                           const Time& updatedAt) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("sisa_waktu", sisaWaktu)
                                .set("updated_at", updatedAt)
                                .where("id = ? AND status_ujian = ?", id, domain::kUjianStarted)) > 0;
  }

  // Of two simultaneous starts only one succeeds: the second waits for the row, finds it no longer
  // enrolled, changes nothing and returns false. Both start columns receive the same text here;
  // ShiftTimesTx later moves the shadow alone.
  bool StartEnrolled(const Context& ctx, const std::string& id, std::int64_t sisaWaktu, const std::string& startText,
                     const Time& updatedAt) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("status_ujian", domain::kUjianStarted)
                                .set("sisa_waktu", sisaWaktu)
                                .set("mulai_ujian", startText)
                                .set("mulai_ujian_shadow", startText)
                                .set("updated_at", updatedAt)
                                .where("id = ? AND status_ujian = ?", id, domain::kUjianEnrolled)) > 0;
  }

  // The part the caller believes current is part of the condition, so a repeated request cannot
  // skip a part. With fromPart 1 the first call sets last_part to 2; the same call again finds 2
  // instead of 1, matches no row and returns false.
  bool NextPartRunning(const Context& ctx, const std::string& id, std::int64_t fromPart,
                       std::int64_t transitionStart) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("last_part", fromPart + 1)
                                .set("transition_state", true)
                                .set("transition_start", transitionStart)
                                .where("id = ? AND status_ujian = ? AND last_part = ?", id, domain::kUjianStarted,
                                       fromPart)) > 0;
  }

  // Ends the transition that NextPartRunning began and leaves last_part as it is. True says that
  // the attempt is running, not that a transition was on, because the transition state is not part
  // of the condition.
  bool ReleaseRunning(const Context& ctx, const std::string& id) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("transition_state", false)
                                .set("transition_start", std::int64_t{0})
                                .where("id = ? AND status_ujian = ?", id, domain::kUjianStarted)) > 0;
  }

 private:
  static Stmt update_of(const SiswaUjian& rec) {
    return component::Update(kTable).set_record(rec).where("id = ?", rec.Id);
  }
  // The record is cleared before the query, so a caller that reuses one cannot mistake the
  // previous result for a new one when no row is found.
  void one(const Context& ctx, const Stmt& s, SiswaUjian& out) {
    out = SiswaUjian{};
    db_.on(ctx).first(s, out);
  }

  Db db_;
};

}  // namespace

std::shared_ptr<domain::SiswaUjianRepository> NewSiswaUjianRepository(component::Db db) {
  return std::make_shared<siswaUjianRepository>(std::move(db));
}

}  // namespace cbt::repository
