/*
 * Keeps HasilUjian records in the hasil_ujians table, building each statement from small SQL
 * builders. Calls that take a Tx run inside the caller's transaction and leave its commit to the
 * caller; the others run on the handle for the context. Find and Paginate take their rows from
 * rows_of(), and the page total goes through the same filtered(), so that rows and total describe
 * one set.
 */
#include "repository/hasil_ujian_repository.hpp"

#include "repository/id_list.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::HasilUjian;

constexpr const char* kTable = "hasil_ujians";

Select base() { return Select(columns<HasilUjian>()).from(kTable); }

// The filtered set of the lists and the workbook: a schedule when one is named, participants of
// the listed groups and majors when lists are given. DISTINCT drops the copies that a participant
// in several listed groups would make.
Select filtered(Select s, const dto::QueryHasilUjian& q) {
  // The table is set here because the count in Paginate arrives with nothing but its column.
  s.from(kTable);
  // A participant in two of the listed groups brings the same result twice through this join, so
  // whoever calls this has to select distinct rows or count distinct ids.
  if (!q.GroupIds.empty())
    s.join("JOIN group_members ON hasil_ujians.peserta_id = group_members.student_id")
        .where_in("group_members.group_id", q.GroupIds);
  if (!q.JurusanIds.empty())
    s.join("JOIN pesertas ON hasil_ujians.peserta_id = pesertas.id").where_in("pesertas.jurusan_id", q.JurusanIds);
  if (!q.JadwalId.empty()) s.where("hasil_ujians.jadwal_id = ?", q.JadwalId);
  return s;
}

Select rows_of(const dto::QueryHasilUjian& q) {
  // PostgreSQL sorts a SELECT DISTINCT only by expressions it selects, so created_at has to stay
  // among the record's columns, under the same table prefix.
  return filtered(Select(columns<HasilUjian>(kTable)).distinct(), q).order_by("hasil_ujians.created_at DESC");
}

class hasilUjianRepository final : public domain::HasilUjianRepository {
 public:
  explicit hasilUjianRepository(Db db) : db_(std::move(db)) {}

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }
  void DeleteByUjianId(const Context& ctx, const std::string& ujianId) override {
    db_.on(ctx).exec(Delete(kTable).where("ujian_id = ?", ujianId));
  }
  void DeleteByUjianIdTx(const Context&, domain::Tx& tx, const std::string& ujianId) override {
    db_.on(tx).exec(Delete(kTable).where("ujian_id = ?", ujianId));
  }
  std::vector<HasilUjian> Find(const Context& ctx, const dto::QueryHasilUjian& q) override {
    return db_.on(ctx).list<HasilUjian>(rows_of(q));
  }
  std::vector<HasilUjian> FindByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<HasilUjian>(base().where("banksoal_id = ?", banksoalId));
  }
  void FindById(const Context& ctx, const std::string& id, HasilUjian& out) override {
    // Cleared before the query, so that values the caller left in `out` cannot be taken for a
    // stored row.
    out = {};
    db_.on(ctx).first(base().where("id = ?", id).limit(1), out);
  }
  std::vector<HasilUjian> FindByJadwalId(const Context& ctx, const std::string& jadwalId) override {
    return db_.on(ctx).list<HasilUjian>(base().where("jadwal_id = ?", jadwalId));
  }
  std::vector<HasilUjian> FindByPesertaIds(const Context& ctx, const std::vector<std::string>& pesertaIds) override {
    // An empty list throws domain::Failure before any SQL is sent.
    return db_.on(ctx).list<HasilUjian>(base().where_in("peserta_id", non_empty(pesertaIds, "peserta_id")));
  }
  void FindByUjianId(const Context& ctx, const std::string& ujianId, HasilUjian& out) override {
    out = {};
    db_.on(ctx).first(base().where("ujian_id = ?", ujianId).limit(1), out);
  }
  void FindByUjianIdTx(const Context&, domain::Tx& tx, const std::string& ujianId, HasilUjian& out) override {
    out = {};
    db_.on(tx).first(base().where("ujian_id = ?", ujianId).limit(1), out);
  }
  dto::Pagination<HasilUjian> Paginate(const Context& ctx, const dto::QueryHasilUjian& q) override {
    const auto& p = q.Paging;
    // A page size below one answers an empty page with total 0 and size 1, without touching the
    // database.
    if (p.PerPage < 1) return dto::Pagination<HasilUjian>::make(dto::PaginationReq{p.Page, 1}, 0, {});
    auto rows = db_.on(ctx).list<HasilUjian>(rows_of(q).offset(p.offset()).limit(p.PerPage));
    Select count;
    // Counts results, not joined rows: one result whose participant is in two listed groups adds 1
    // to the total, as it adds one row to the list.
    count.column("count(DISTINCT hasil_ujians.id)");
    auto total = db_.on(ctx).scalar<std::int64_t>(filtered(std::move(count), q)).value_or(0);
    return dto::Pagination<HasilUjian>::make(p, total, std::move(rows));
  }
  void Save(const Context& ctx, const HasilUjian& h) override { db_.on(ctx).exec(Insert(kTable).record(h)); }
  void SaveTx(const Context&, domain::Tx& tx, const HasilUjian& h) override {
    db_.on(tx).exec(Insert(kTable).record(h));
  }
  // The number of changed rows is dropped, so an Id that matches nothing passes without a report.
  void UpdateTx(const Context&, domain::Tx& tx, const HasilUjian& h) override { db_.on(tx).exec(update_of(h)); }
  void FindByUjianIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& ujianId, HasilUjian& out) override {
    out = {};
    // The row lock lasts until the caller's transaction ends; another transaction that wants to
    // lock or change the row waits until then.
    db_.on(tx).first(base().where("ujian_id = ?", ujianId).limit(1).suffix("FOR UPDATE"), out);
  }

 private:
  static Stmt update_of(const HasilUjian& h) {
    return component::Update(kTable).set_record(h).where("id = ?", h.Id);
  }
  Db db_;
};

}  // namespace

std::shared_ptr<domain::HasilUjianRepository> NewHasilUjianRepository(component::Db db) {
  return std::make_shared<hasilUjianRepository>(std::move(db));
}

}  // namespace cbt::repository
