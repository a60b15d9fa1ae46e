/*
 * Stores one row of statistics per bank in banksoal_summaries and computes the figures such a row
 * can be made from. The GetSummary methods are read-only aggregates over the attempt and result
 * tables; they store nothing themselves. The caller writes a row through Save or Upsert, and the
 * finders read it back by bank id.
 */
#include "repository/banksoal_summary_repository.hpp"

#include <string>

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::BanksoalSummary;

constexpr const char* kTable = "banksoal_summaries";

// ON CONFLICT on the bank rewrites every column but the id, so the row keeps the id it was given
// at the first generation.
std::string upsert_suffix() {
  std::string s = "ON CONFLICT (banksoal_id) DO UPDATE SET ";
  // Skipped columns make the loop position useless for placing commas, hence the flag. Columns id,
  // banksoal_id, a, b give "a = EXCLUDED.a, b = EXCLUDED.b".
  bool first = true;
  for (const auto& c : columns<BanksoalSummary>()) {
    // banksoal_id is the conflict key, so old and new row already agree on it. EXCLUDED is the row
    // the insert tried to add.
    if (c == "id" || c == "banksoal_id") continue;
    if (!first) s += ", ";
    first = false;
    s += c + " = EXCLUDED." + c;
  }
  return s;
}

class banksoalSummaryRepository final : public domain::BanksoalSummaryRepository {
 public:
  // The suffix depends on nothing but the column mapping, so it is built once here and reused by
  // each Upsert.
  explicit banksoalSummaryRepository(Db db) : db_(std::move(db)), upsert_(upsert_suffix()) {}

  BanksoalSummary FindByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    BanksoalSummary out;
    db_.on(ctx).first(Select(columns<BanksoalSummary>()).from(kTable).where("banksoal_id = ?", banksoalId).limit(1),
                      out);
    return out;
  }

  std::vector<BanksoalSummary> FindByBanksoalIds(const Context& ctx, const std::vector<std::string>& ids) override {
    // No ids means no rows, so the query is skipped.
    if (ids.empty()) return {};
    return db_.on(ctx).list<BanksoalSummary>(Select(columns<BanksoalSummary>()).from(kTable).where_in("banksoal_id", ids));
  }

  // Gives one row per schedule that has attempts on this bank; a schedule without any is absent
  // rather than listed with a total of 0.
  std::vector<domain::BanksoalSummary01> GetSummary01(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<domain::BanksoalSummary01>(Select({"jadwal_id", "COUNT(*) AS total"})
                                                           .from("siswa_ujians")
                                                           .where("banksoal_id = ?", banksoalId)
                                                           .group_by("jadwal_id"));
  }

  // Only finished attempts have a working time: a running or never started one still holds the
  // time it was given (or none), which would count as minutes worked.
  domain::BanksoalSummary02 GetSummary02(const Context& ctx, const std::string& banksoalId) override {
    // Time worked is the schedule's length minus the time left: lama 90 with sisa_waktu 30 counts
    // as 60. Without GROUP BY the query yields one row even when no attempt matches, and its
    // aggregates are then NULL. In PostgreSQL stddev is also NULL for a single attempt.
    domain::BanksoalSummary02 out;
    db_.on(ctx).first(Select({"avg(jadwals.lama-siswa_ujians.sisa_waktu) AS avg_duration",
                              "stddev(jadwals.lama-siswa_ujians.sisa_waktu) AS ds_duration",
                              "min(jadwals.lama-siswa_ujians.sisa_waktu) AS lowest_duration",
                              "max(jadwals.lama-siswa_ujians.sisa_waktu) AS highest_duration"})
                          .from("siswa_ujians")
                          .join("INNER JOIN jadwals ON jadwals.id = siswa_ujians.jadwal_id")
                          .where("siswa_ujians.banksoal_id = ?", banksoalId)
                          .where("siswa_ujians.status_ujian = 3")
                          .limit(1),
                      out);
    return out;
  }

  domain::BanksoalSummary03 GetSummary03(const Context& ctx, const std::string& banksoalId) override {
    // The result figures use check_point as stored, while the point figures add the manual and
    // automatic parts per row: 10 and 25 count as 35. If either part is NULL the sum is NULL and
    // the aggregates pass over that row. max_point is the average of check_point_max, not its
    // maximum.
    domain::BanksoalSummary03 out;
    db_.on(ctx).first(Select({"avg(check_point) AS avg_result",
                              "stddev(check_point) AS ds_result",
                              "min(check_point) AS lowest_result",
                              "max(check_point) AS highest_result",
                              "avg(check_point_max) AS max_point",
                              "avg(check_point_manual+check_point_auto) AS avg_point",
                              "stddev(check_point_manual+check_point_auto) AS ds_point",
                              "min(check_point_manual+check_point_auto) AS lowest_point",
                              "max(check_point_manual+check_point_auto) AS highest_point"})
                          .from("hasil_ujians")
                          .where("banksoal_id = ?", banksoalId)
                          .limit(1),
                      out);
    return out;
  }

  // A plain insert: a second row for the same bank conflicts on banksoal_id. Use Upsert to replace
  // an existing summary.
  void Save(const Context& ctx, const BanksoalSummary& row) override { db_.on(ctx).exec(Insert(kTable).record(row)); }

  void Upsert(const Context& ctx, const BanksoalSummary& row) override {
    db_.on(ctx).exec(Insert(kTable).record(row).suffix(upsert_));
  }

 private:
  Db db_;
  std::string upsert_;
};

}  // namespace

std::shared_ptr<domain::BanksoalSummaryRepository> NewBanksoalSummaryRepository(component::Db db) {
  return std::make_shared<banksoalSummaryRepository>(std::move(db));
}

}  // namespace cbt::repository
