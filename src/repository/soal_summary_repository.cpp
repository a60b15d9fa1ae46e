/*
 * Gathers the figures for the item analysis of a question bank and keeps its results. The reads
 * aggregate or list participants' answers and scores for one bank; the summary rows built from
 * them are stored in a table of their own. To replace a bank's summary, a caller takes
 * LockBanksoalTx, then deletes the old rows and saves the new ones in that same transaction.
 * Nothing here computes the summary itself.
 */
#include "repository/soal_summary_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::SoalSummary;

constexpr const char* kTable = "soal_summaries";
constexpr const char* kAnswers = "jawaban_pesertas";
// Advisory lock class of a bank's item analysis (the bank id's hash is the object).
constexpr int kLockClass = 91017;

class soalSummaryRepository final : public domain::SoalSummaryRepository {
 public:
  explicit soalSummaryRepository(Db db) : db_(std::move(db)) {}

  void DeleteByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    db_.on(ctx).exec(by_bank(banksoalId));
  }

  std::vector<SoalSummary> FindByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<SoalSummary>(
        Select(columns<SoalSummary>()).from(kTable).where("banksoal_id = ?", banksoalId).order_by("created_at ASC"));
  }

  // COUNT skips nulls, and a CASE without a match gives null, so each total counts only its own
  // rows. Five answers with iscorrect true, true, false, null and null give total_done 5,
  // total_correct 2 and total_wrong 1. With a single point value, stddev is null, so ds_point can
  // be null.
  std::vector<domain::SoalSummary01> GetSummary01(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<domain::SoalSummary01>(
        Select({"soal_id",
                "COUNT(1) AS total_done",
                "COUNT(CASE WHEN answered = false THEN 1 END) AS total_void",
                "COUNT(CASE WHEN iscorrect = true THEN 1 END) AS total_correct",
                "COUNT(CASE WHEN iscorrect = false THEN 1 END) AS total_wrong",
                "max(point) AS highest_point",
                "min(point) AS lowest_point",
                "avg(point) AS avg_point",
                "stddev(point) AS ds_point"})
            .from(kAnswers)
            .where("banksoal_id = ?", banksoalId)
            .group_by("soal_id"));
  }

  void SaveAll(const Context& ctx, const std::vector<SoalSummary>& rows) override {
    db_.on(ctx).insert_records(kTable, rows);
  }

  std::vector<domain::ResultScore> FindResultScores(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<domain::ResultScore>(
        Select({"peserta_id", "check_point"}).from("hasil_ujians").where("banksoal_id = ?", banksoalId));
  }

  // Requires the answer to be marked as answered as well, which total_correct in GetSummary01 does
  // not, so the two can differ.
  std::vector<domain::CorrectAnswer> FindCorrectAnswers(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<domain::CorrectAnswer>(Select({"soal_id", "peserta_id"})
                                                       .from(kAnswers)
                                                       .where("banksoal_id = ?", banksoalId)
                                                       .where("answered = true")
                                                       .where("iscorrect = true"));
  }

  std::vector<domain::ChosenOption> CountChosenOptions(const Context& ctx, const std::string& banksoalId,
                                                       const std::vector<std::string>& soalIds) override {
    // Without questions there is nothing to count, so the database is not asked and no empty id
    // list is built.
    if (soalIds.empty()) return {};
    return db_.on(ctx).list<domain::ChosenOption>(Select({"soal_id", "jawab", "COUNT(*) AS total"})
                                                      .from(kAnswers)
                                                      .where("banksoal_id = ?", banksoalId)
                                                      .where_in("soal_id", soalIds)
                                                      .where("answered = true")
                                                      .where("jawab <> ''")
                                                      .group_by("soal_id, jawab"));
  }

  // Waits until no other transaction holds the bank's lock, and keeps it until this one ends;
  // there is no separate unlock. It excludes only those who take it too, so it must come before
  // the delete and the save. Two banks with the same hash merely wait for each other.
  void LockBanksoalTx(const Context&, domain::Tx& tx, const std::string& banksoalId) override {
    db_.on(tx).query(sql("SELECT pg_advisory_xact_lock(?::int, hashtext(?))", kLockClass, banksoalId));
  }
  void DeleteByBanksoalIdTx(const Context&, domain::Tx& tx, const std::string& banksoalId) override {
    db_.on(tx).exec(by_bank(banksoalId));
  }
  // Only adds rows; those of an earlier analysis stay unless DeleteByBanksoalIdTx ran before.
  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<SoalSummary>& rows) override {
    db_.on(tx).insert_records(kTable, rows);
  }

 private:
  // Shared by both deletes, so that the one with a transaction and the one without remove the same
  // rows.
  static Delete by_bank(const std::string& banksoalId) {
    Delete d(kTable);
    d.where("banksoal_id = ?", banksoalId);
    return d;
  }

  Db db_;
};

}  // namespace

std::shared_ptr<domain::SoalSummaryRepository> NewSoalSummaryRepository(component::Db db) {
  return std::make_shared<soalSummaryRepository>(std::move(db));
}

}  // namespace cbt::repository
