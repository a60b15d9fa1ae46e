/*
 * Keeps the `sesi_schedules` rows, one for each schedule and participant. Finders extend a shared
 * base() select, and methods ending in Tx run on the caller's transaction. Writers of one schedule
 * coordinate through an advisory lock: Save takes it shared, LockJadwalTx takes it exclusively. A
 * replacement therefore calls LockJadwalTx, then DeleteByJadwalTx, then SaveAllTx, all in one
 * transaction.
 */
#include "repository/sesi_schedule_repository.hpp"

#include <algorithm>

#include "repository/id_list.hpp"
#include "repository/insert_new.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::SesiSchedule;

constexpr const char* kTable = "sesi_schedules";
// Save and LockJadwalTx must both use this number with the hash of the schedule id; with different
// keys they would no longer wait for each other.
constexpr int kCopyLockClass = 60103;  // advisory locks on one schedule's rows
// One row per schedule and participant.
constexpr UniqueKey<SesiSchedule, &SesiSchedule::JadwalId, &SesiSchedule::StudentId> kKey{kTable};

Select base() { return Select(columns<SesiSchedule>()).from(kTable); }

class sesiScheduleRepository final : public domain::SesiScheduleRepository {
 public:
  explicit sesiScheduleRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  void DeleteById(const Context& ctx, const std::string& id) override {
    db_.on(ctx).exec(Delete(kTable).where("id = ?", id));
  }

  void DeleteByJadwal(const Context& ctx, const std::string& jadwalId) override {
    db_.on(ctx).exec(Delete(kTable).where("jadwal_id = ?", jadwalId));
  }

  // Runs inside the caller's transaction, so a rollback restores the old rows if storing their
  // replacements fails.
  void DeleteByJadwalTx(const Context&, domain::Tx& tx, const std::string& jadwalId) override {
    db_.on(tx).exec(Delete(kTable).where("jadwal_id = ?", jadwalId));
  }

  std::vector<SesiSchedule> Find(const Context& ctx) override { return db_.on(ctx).list<SesiSchedule>(base()); }

  // A miss is not signalled: the caller can tell it only from the fields of the row returned. This
  // also goes for FindByJadwalAndStudent.
  SesiSchedule FindById(const Context& ctx, const std::string& id) override {
    SesiSchedule row;
    db_.on(ctx).first(base().where("id = ?", id).limit(1), row);
    return row;
  }

  SesiSchedule FindByJadwalAndStudent(const Context& ctx, const std::string& jadwalId,
                                      const std::string& studentId) override {
    SesiSchedule row;
    db_.on(ctx).first(base().where("jadwal_id = ?", jadwalId).where("student_id = ?", studentId).limit(1), row);
    return row;
  }

  std::vector<SesiSchedule> FindByJadwalId(const Context& ctx, const std::string& jadwalId) override {
    return db_.on(ctx).list<SesiSchedule>(base().where("jadwal_id = ?", jadwalId));
  }

  // A row must match both lists. As a pair has one row at most, 2 students and 3 schedules give up
  // to 6 rows, in no set order.
  std::vector<SesiSchedule> FindByStudentsAndJadwals(const Context& ctx, const std::vector<std::string>& studentIds,
                                                     const std::vector<std::string>& jadwalIds) override {
    return db_.on(ctx).list<SesiSchedule>(base()
                                              .where_in("student_id", non_empty(studentIds, "student_id"))
                                              .where_in("jadwal_id", non_empty(jadwalIds, "jadwal_id")));
  }

  dto::Pagination<SesiSchedule> Paginate(const Context& ctx, const dto::QuerySesiSchedule& q) override {
    dto::PaginationReq p = q.Pagination;
    // Works on a copy of the request and repairs it before the offset is computed: page 0 or below
    // becomes 1, and a page size below 1 becomes the default of PaginationReq.
    if (p.Page < 1) p.Page = 1;
    if (p.PerPage < 1) p.PerPage = dto::PaginationReq{}.PerPage;
    // The id settles the order of rows created at the same moment; without it such rows could
    // change places between two requests, and a page could repeat or skip one.
    auto rows = db_.on(ctx).list<SesiSchedule>(base()
                                                   .where("jadwal_id = ?", q.JadwalId)
                                                   .where("sesi = ?", q.Sesi)
                                                   .order_by("created_at DESC, id")
                                                   .limit(p.PerPage)
                                                   .offset(p.offset()));
    // Must carry the same two conditions as the page query, or the total would not fit the rows.
    // It is a separate statement, so a row added in between may be counted without being listed.
    Select count;
    count.column("count(*)").from(kTable).where("jadwal_id = ?", q.JadwalId).where("sesi = ?", q.Sesi);
    const auto total = db_.on(ctx).scalar<std::int64_t>(count).value_or(0);
    auto page = dto::Pagination<SesiSchedule>::make(p, total, std::move(rows));
    // With 10 rows a page, a third page holding 4 rows gets To = 4, not 24. The size is read from
    // page.Data because `rows` has been moved from.
    page.To = static_cast<std::int64_t>(page.Data.size());  // this list counts the rows of the page only
    return page;
  }

  // Returns the student ids of the rows that insert_new hands back, which need not be all of those
  // passed in.
  std::vector<std::string> Save(const Context& ctx, const std::vector<SesiSchedule>& rows) override {
    std::vector<std::string> out;
    if (rows.empty()) return out;
    // Under a shared hold of each schedule's lock, so that an add waits for a replacement of the
    // schedule's rows in progress (CopyDefault, which holds it alone) and the other way round,
    // while adds to one schedule run side by side. The schedules in one order, as the keys.
    std::vector<std::string> jadwals;
    for (const auto& r : rows) jadwals.push_back(r.JadwalId);
    // Sorting gives every save the same lock order, so two of them cannot wait on each other
    // crosswise. It also puts duplicates side by side, which unique needs: B, A, B becomes A, B, B
    // and then A, B, so each lock is taken once.
    std::sort(jadwals.begin(), jadwals.end());
    jadwals.erase(std::unique(jadwals.begin(), jadwals.end()), jadwals.end());
    // Database work alone: the retrying runner.
    db_.transact(ctx, [&](domain::Tx& tx) {
      // The runner may call this block again after a failed attempt; ids left from that attempt
      // would otherwise be returned twice.
      out.clear();
      for (const auto& j : jadwals)
        db_.on(tx).query(sql("SELECT pg_advisory_xact_lock_shared(?::int, hashtext(?))", kCopyLockClass, j));
      for (auto& r : kKey.insert_new(db_, ctx, &tx, rows, "student_id")) out.push_back(std::move(r.StudentId));
    });
    return out;
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<SesiSchedule>& rows) override {
    kKey.insert_all(db_.on(tx), rows, true);
  }

  // Exclusive counterpart of the shared lock in Save: it waits for running saves of the schedule
  // and holds back later ones until `tx` ends. Take it before deleting the rows, so that no save
  // slips in between the delete and the insert.
  void LockJadwalTx(const Context&, domain::Tx& tx, const std::string& jadwalId) override {
    db_.on(tx).query(sql("SELECT pg_advisory_xact_lock(?::int, hashtext(?))", kCopyLockClass, jadwalId));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::SesiScheduleRepository> NewSesiScheduleRepository(component::Db db) {
  return std::make_shared<sesiScheduleRepository>(std::move(db));
}

}  // namespace cbt::repository
