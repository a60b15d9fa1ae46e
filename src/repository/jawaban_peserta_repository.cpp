/*
 * Stores the answer rows of exam papers in jawaban_pesertas and guards them against simultaneous
 * requests. A paper is the set of rows that share participant, schedule and bank; SaveAllIfNoPaper
 * creates it once under a lock on its attempt. While the attempt runs, StoreAnswer, UpdateDoubt
 * and ChangeJawab write single rows under a share lock on that attempt and answer with an
 * ExamWrite. Later, UpdateScoresTx marks rows as checked, which frees their paper codes, and
 * reset_checked() takes that back. Calls with a Tx leave the commit to the caller.
 */
#include "repository/jawaban_peserta_repository.hpp"

#include "repository/id_list.hpp"
#include "repository/insert_new.hpp"

#include <string>
#include <vector>

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::ExamWrite;
using domain::JawabanPeserta;

// Several raw SQL texts below spell the table name out, so a rename has to reach them too.
constexpr const char* kTable = "jawaban_pesertas";
// The open paper codes of a bank (a partial unique index: rows without code take none).
constexpr UniqueKey<JawabanPeserta, &JawabanPeserta::BanksoalId, &JawabanPeserta::PaperCode> kPaperCodeKey{kTable};

// The participant's row of the attempt's paper, with a share lock on the running attempt taken in
// the same statement: a close in progress (which locks the attempt for update) is waited for, and
// the attempt is read again once it ends, so a save can never land after the scoring.
constexpr const char* kRunningAttempt =
    "a AS (SELECT peserta_id, jadwal_id, banksoal_id FROM siswa_ujians "
    "WHERE id = ? AND status_ujian = 1 FOR SHARE)";
// The two placeholders are the row id and the participant, in this order. Comparing the row with
// the attempt's own three columns as well keeps a caller from writing to a row of another paper by
// naming its id.
constexpr const char* kRowOfAttempt =
    "j.id = ? AND j.peserta_id = ? AND j.peserta_id = a.peserta_id AND j.jadwal_id = a.jadwal_id "
    "AND j.banksoal_id = a.banksoal_id";

// Turns the two counts of the update statements, attempts found and rows written, into a result:
// (0, 0) is AttemptClosed, (1, 0) is RowNotFound and (1, 1) is Written. The attempt is tested
// first because without it no row can be written either, and the second count alone would not tell
// the two cases apart. An attempt id that does not exist also counts as closed.
ExamWrite outcome(const component::Result& r) {
  if (r.empty()) return ExamWrite::RowNotFound;
  if (field_as<std::int64_t>(r[0][0]) == 0) return ExamWrite::AttemptClosed;
  return field_as<std::int64_t>(r[0][1]) == 0 ? ExamWrite::RowNotFound : ExamWrite::Written;
}

// Lives in the unnamed namespace and is reached through the domain interface; its one member is
// the database handle, so it keeps no state between calls.
class jawabanPesertaRepository final : public domain::JawabanPesertaRepository {
 public:
  explicit jawabanPesertaRepository(Db db) : db_(std::move(db)) {}

  domain::JawabanPesertaCount CountAnswered(const Context& ctx, const std::string& banksoalId,
                                            const std::string& pesertaId, const std::string& jadwalId) override {
    // An aggregate without GROUP BY gives one row even when nothing matches, so a missing paper
    // counts as 0 of 0. Both numbers come from one statement and therefore fit together.
    domain::JawabanPesertaCount out;
    db_.on(ctx).first(Select()
                          .column("count(id) AS total")
                          .column("count(id) FILTER (WHERE answered) AS answered")
                          .from(kTable)
                          .where("banksoal_id = ? AND peserta_id = ? AND jadwal_id = ?", banksoalId, pesertaId,
                                 jadwalId),
                      out);
    return out;
  }

  void DeleteAll(const Context& ctx) override { db_.on(ctx).exec(Delete(kTable)); }

  void DeleteByBanksoalAndPesertaAndJadwal(const Context& ctx, const std::string& banksoalId,
                                           const std::string& pesertaId, const std::string& jadwalId) override {
    db_.on(ctx).exec(paper_delete(banksoalId, pesertaId, jadwalId));
  }
  void DeleteByBanksoalAndPesertaAndJadwalTx(const Context&, domain::Tx& tx, const std::string& banksoalId,
                                             const std::string& pesertaId, const std::string& jadwalId) override {
    db_.on(tx).exec(paper_delete(banksoalId, pesertaId, jadwalId));
  }

  bool ExistsByBanksoalId(const Context& ctx, const std::string& banksoalId) override {
    // EXISTS can stop at the first matching row, where a count would have to visit them all.
    return db_.on(ctx)
        .scalar<bool>(sql("SELECT EXISTS (SELECT id FROM jawaban_pesertas WHERE banksoal_id = ?)", banksoalId))
        .value_or(false);
  }
  bool ExistsByBanksoalIdSoalId(const Context& ctx, const std::string& banksoalId,
                                const std::string& soalId) override {
    return db_.on(ctx)
        .scalar<bool>(sql("SELECT EXISTS (SELECT id FROM jawaban_pesertas WHERE banksoal_id = ? AND soal_id = ?)",
                          banksoalId, soalId))
        .value_or(false);
  }

  void FindByBanksoalAndPaperCode(const Context& ctx, const std::string& banksoalId, const std::string& paperCode,
                                  JawabanPeserta& out) override {
    out = {};
    // A corrected row can share its code with a newer paper, so several rows may match; the order
    // makes the oldest one the answer.
    db_.on(ctx).first(base()
                          .where("banksoal_id = ? AND paper_code = ?", banksoalId, paperCode)
                          .order_by("created_at ASC")
                          .limit(1),
                      out);
  }
  std::vector<JawabanPeserta> FindByBanksoalIdAndCorrect(const Context& ctx, const std::string& banksoalId) override {
    return db_.on(ctx).list<JawabanPeserta>(base().where("banksoal_id = ? AND iscorrect", banksoalId));
  }
  std::vector<JawabanPeserta> FindByBanksoalIdAndSoalId(const Context& ctx, const std::string& banksoalId,
                                                        const std::vector<std::string>& soalIds) override {
    // The list is tested before the query is sent: no questions means a domain::Failure, not an
    // empty result.
    return db_.on(ctx).list<JawabanPeserta>(
        base().where("banksoal_id = ?", banksoalId).where_in("soal_id", non_empty(soalIds, "soal_id")));
  }
  void FindById(const Context& ctx, const std::string& id, JawabanPeserta& out) override {
    out = {};
    db_.on(ctx).first(base().where("id = ?", id).limit(1), out);
  }
  std::vector<std::string> FindUncheckedPaperCodesByBanksoalId(const Context& ctx,
                                                                const std::string& banksoalId) override {
    std::vector<std::string> out;
    // The predicate of the partial unique index on the codes: read from that index alone.
    for (const auto& r : db_.on(ctx).query(sql("SELECT paper_code FROM jawaban_pesertas WHERE banksoal_id = ? AND "
                                               "paper_code IS NOT NULL AND NOT checked",
                                               banksoalId)))
      out.push_back(field_as<std::string>(r[0]));
    return out;
  }
  void FindByIdAndPesertaId(const Context& ctx, const std::string& id, const std::string& pesertaId,
                            JawabanPeserta& out) override {
    out = {};
    // With the participant in the condition, an id that belongs to someone else finds nothing.
    db_.on(ctx).first(base().where("id = ? AND peserta_id = ?", id, pesertaId).limit(1), out);
  }
  std::vector<JawabanPeserta> FindByJadwalIdAndPesertaIds(const Context& ctx, const std::string& jadwalId,
                                                          const std::vector<std::string>& pesertaIds) override {
    return db_.on(ctx).list<JawabanPeserta>(
        base().where("jadwal_id = ?", jadwalId).where_in("peserta_id", non_empty(pesertaIds, "peserta_id")).order_by("created_at ASC"));
  }
  std::vector<JawabanPeserta> FindByPesertaIdAndJadwalId(const Context& ctx, const std::string& pesertaId,
                                                         const std::string& jadwalId) override {
    return db_.on(ctx).list<JawabanPeserta>(
        base().where("peserta_id = ? AND jadwal_id = ?", pesertaId, jadwalId).order_by("created_at ASC"));
  }
  std::vector<JawabanPeserta> FindByPesertaIdAndJadwalIdAndBanksoalId(const Context& ctx,
                                                                      const std::string& pesertaId,
                                                                      const std::string& jadwalId,
                                                                      const std::string& banksoalId) override {
    return db_.on(ctx).list<JawabanPeserta>(paper(pesertaId, jadwalId, banksoalId));
  }
  std::vector<JawabanPeserta> FindByPesertaIdAndJadwalIdAndBanksoalIdTx(const Context&, domain::Tx& tx,
                                                                        const std::string& pesertaId,
                                                                        const std::string& jadwalId,
                                                                        const std::string& banksoalId) override {
    return db_.on(tx).list<JawabanPeserta>(paper(pesertaId, jadwalId, banksoalId));
  }
  std::vector<JawabanPeserta> FindByPesertaIdAndJadwalIdAndPart(const Context& ctx, const std::string& pesertaId,
                                                                const std::string& jadwalId,
                                                                std::int64_t part) override {
    return db_.on(ctx).list<JawabanPeserta>(
        base()
            .where("peserta_id = ? AND jadwal_id = ? AND part = ?", pesertaId, jadwalId, part)
            .order_by("created_at ASC"));
  }

  void ResetChecked(const Context& ctx, const std::string& jadwalId, const std::string& banksoalId,
                    const std::string& pesertaId) override {
    // Shares its statement with the Tx variant, so the rule for giving up a paper code is the same
    // in both.
    db_.on(ctx).exec(reset_checked(jadwalId, banksoalId, pesertaId));
  }
  void ResetCheckedTx(const Context&, domain::Tx& tx, const std::string& jadwalId, const std::string& banksoalId,
                      const std::string& pesertaId) override {
    db_.on(tx).exec(reset_checked(jadwalId, banksoalId, pesertaId));
  }

  // In paper-code order (the bank's open codes are a unique key), as every paper store.
  void SaveAll(const Context& ctx, const std::vector<JawabanPeserta>& rows) override {
    // The false leaves out ON CONFLICT DO NOTHING: a code already taken fails the insert, where
    // skipping the row would store a paper with an answer row missing.
    kPaperCodeKey.insert_all(db_.on(ctx), rows, false);
  }

  // Stores a first paper and returns true, or returns false when `rows` is empty or the paper is
  // already there. siswaUjianId has to name an existing attempt, because a FOR UPDATE that finds
  // no row locks nothing.
  bool SaveAllIfNoPaper(const Context& ctx, const std::string& siswaUjianId,
                        const std::vector<JawabanPeserta>& rows) override {
    if (rows.empty()) return false;
    domain::Tx tx = db_.begin(ctx);
    auto run = db_.on(tx);
    // The attempt row is the lock of its paper: a second first load waits here and then finds
    // the paper the first one stored.
    run.query(sql("SELECT id FROM siswa_ujians WHERE id = ? FOR UPDATE", siswaUjianId));
    // The first row stands for the whole paper, so all rows must carry the same participant,
    // schedule and bank. The test has to follow the lock: under PostgreSQL's default isolation
    // each statement sees what was committed before it began, and so this one sees the paper that
    // a finished rival stored.
    const auto& r0 = rows.front();
    if (run.scalar<bool>(sql("SELECT EXISTS (SELECT id FROM jawaban_pesertas WHERE peserta_id = ? AND "
                             "jadwal_id = ? AND banksoal_id = ?)",
                             r0.PesertaId, r0.JadwalId, r0.BanksoalId))
            .value_or(false))
      return false;
    // In paper-code order: two papers of the bank that drew the same codes in other orders would
    // otherwise each hold a code the other waits for; in one order the later waits at the first
    // code they share and then meets the unique key, which the caller answers with a new draw.
    kPaperCodeKey.insert_all(run, rows, false);
    // The attempt lock ends here, together with the rows becoming visible, so a waiting second
    // load cannot find a half-stored paper.
    tx.Commit();
    return true;
  }

  std::vector<domain::BanksoalCorrection> SelectBanksoalIdNotChecked(
      const Context& ctx, const std::vector<std::int64_t>& tipeSoals) override {
        // Gives one entry per bank with the number of its waiting answers; a bank with none does
        // not appear at all, rather than with a total of 0.
        return db_.on(ctx).list<domain::BanksoalCorrection>(
        waiting(Select({"jawaban_pesertas.banksoal_id"}).column("COUNT(jawaban_pesertas.banksoal_id) AS total"))
            .where_in("soals.tipe_soal", non_empty(tipeSoals, "tipe_soal"))
            .group_by("jawaban_pesertas.banksoal_id"));
  }

  dto::Pagination<JawabanPeserta> SelectNotChecked(const Context& ctx, const dto::QueryAnswer& q) override {
    const auto& p = q.Paging;
    // A size below one gives an empty page of size 1 and total 0, without a query.
    if (p.PerPage < 1) return dto::Pagination<JawabanPeserta>::make(dto::PaginationReq{p.Page, 1}, 0, {});
    // One filter serves both the rows and the total, so the two cannot drift apart when a
    // condition changes.
    auto filter = [&](Select s) {
      return waiting(std::move(s)).where("jawaban_pesertas.banksoal_id = ? AND soals.tipe_soal = ?", q.BkId, q.Qt);
    };
    // Sorting by the question's creation time first brings the answers to one question together
    // across the pages; within a question the older answers come first.
    auto rows = db_.on(ctx).list<JawabanPeserta>(filter(Select(columns<JawabanPeserta>(kTable)))
                                                     .order_by("soals.created_at ASC, jawaban_pesertas.created_at ASC")
                                                     .offset(p.offset())
                                                     .limit(p.PerPage));
    Select count;
    // A plain count fits here because the list above selects without DISTINCT too, so both count
    // joined rows.
    count.column("count(*)");
    auto total = db_.on(ctx).scalar<std::int64_t>(filter(std::move(count))).value_or(0);
    return dto::Pagination<JawabanPeserta>::make(p, total, std::move(rows));
  }

  void UpdateTx(const Context&, domain::Tx& tx, const JawabanPeserta& row) override {
    // Writes from the whole record, so the row should have been read under lock in the same
    // transaction; an older copy would put back values that others have changed since.
    db_.on(tx).exec(update_of(row));
  }

  ExamWrite StoreAnswer(const Context& ctx, const std::string& siswaUjianId, const std::string& rowId,
                        const std::string& pesertaId, const std::string& jawab, bool answered,
                        const Time& updatedAt) override {
    // Values are bound by position through the joined text: the attempt id for the first part,
    // then the new jawab, answered and updated_at, then the row id and participant of
    // kRowOfAttempt. A change to any piece of the text has to move its value as well. The final
    // SELECT always gives one row with both counts, which outcome() reads.
    return outcome(db_.on(ctx).query(sql(std::string("WITH ") + kRunningAttempt +
                                             ", u AS (UPDATE jawaban_pesertas j SET jawab = ?, answered = ?, "
                                             "updated_at = ? FROM a WHERE " +
                                             kRowOfAttempt +
                                             " RETURNING j.id) "
                                             "SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM u)",
                                         siswaUjianId, jawab, answered, updatedAt, rowId, pesertaId)));
  }

  ExamWrite UpdateDoubt(const Context& ctx, const std::string& siswaUjianId, const std::string& rowId,
                        const std::string& pesertaId, bool ragu) override {
    // Built like StoreAnswer, but sets ragu_ragu alone: the answer text, the answered mark and
    // updated_at stay as they are.
    return outcome(db_.on(ctx).query(sql(std::string("WITH ") + kRunningAttempt +
                                             ", u AS (UPDATE jawaban_pesertas j SET ragu_ragu = ? FROM a WHERE " +
                                             kRowOfAttempt +
                                             " RETURNING j.id) "
                                             "SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM u)",
                                         siswaUjianId, ragu, rowId, pesertaId)));
  }

  // Replaces jawab by a value computed from the stored one. Since `change` is C++ code, reading
  // and writing need two statements, and a transaction with row locks takes the place of the
  // single statement used by StoreAnswer. `change` runs while both locks are held, so it should be
  // short and must not write the same row over another connection, which would wait for this
  // transaction.
  ExamWrite ChangeJawab(const Context& ctx, const std::string& siswaUjianId, const std::string& rowId,
                        const std::string& pesertaId,
                        const std::function<std::string(const NullString& current)>& change) override {
    domain::Tx tx = db_.begin(ctx);
    auto run = db_.on(tx);
    // The share lock lets several answers of the attempt be saved side by side but holds off a
    // close, which locks the attempt for update, until this transaction ends.
    auto attempt = run.query(sql("SELECT peserta_id, jadwal_id, banksoal_id FROM siswa_ujians "
                                 "WHERE id = ? AND status_ujian = 1 FOR SHARE",
                                 siswaUjianId));
    if (attempt.empty()) return ExamWrite::AttemptClosed;
    const auto owner = field_as<std::string>(attempt[0][0]);
    // The attempt is running but belongs to another participant; the answer is the same as for an
    // unknown row.
    if (owner != pesertaId) return ExamWrite::RowNotFound;
    // The row lock keeps changes from being lost: a second change of this row waits here and then
    // starts from the text the first one committed, not from the text before it.
    auto row = run.query(sql("SELECT jawab FROM jawaban_pesertas WHERE id = ? AND peserta_id = ? AND jadwal_id = ? "
                             "AND banksoal_id = ? FOR UPDATE",
                             rowId, pesertaId, field_as<std::string>(attempt[0][1]),
                             field_as<std::string>(attempt[0][2])));
    if (row.empty()) return ExamWrite::RowNotFound;
    // Sets jawab alone; answered and updated_at are not touched. When `change` throws, neither
    // this update nor the commit is reached.
    run.exec(component::Update(kTable).set("jawab", change(field_as<NullString>(row[0][0]))).where("id = ?", rowId));
    tx.Commit();
    return ExamWrite::Written;
  }

  void UpdateScoresTx(const Context&, domain::Tx& tx, const std::vector<domain::JawabanPesertaScore>& scores,
                      const Time& updatedAt) override {
    // With nothing to score no statement is sent, and updated_at stays as it was.
    if (scores.empty()) return;
    // Three parallel arrays, filled in one loop so that position i in each belongs to the same
    // score.
    std::vector<std::string> ids;
    std::vector<double> points;
    std::vector<bool> correct;
    ids.reserve(scores.size());
    points.reserve(scores.size());
    correct.reserve(scores.size());
    for (const auto& s : scores) {
      ids.push_back(s.Id);
      points.push_back(s.Point);
      correct.push_back(s.Iscorrect);
    }
    // One statement updates all the rows: unnest() lines the arrays up again, so ids {a, b},
    // points {1, 0.5} and marks {true, false} become the rows (a, 1, true) and (b, 0.5, false). An
    // id without a stored row is passed over silently. Each id should occur once, since PostgreSQL
    // applies just one of several matches and does not say which. Setting checked also takes the
    // row out of the partial index on open codes.
    db_.on(tx).exec(sql("UPDATE jawaban_pesertas j SET point = u.point, iscorrect = u.iscorrect, checked = true, "
                        "updated_at = ? FROM unnest(?::text[], ?::float8[], ?::boolean[]) AS u(id, point, iscorrect) "
                        "WHERE j.id = u.id",
                        updatedAt, pg_array(ids), pg_array(points), pg_array(correct)));
  }

  void FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id, JawabanPeserta& out) override {
    out = {};
    // The lock lasts until the caller's transaction ends, so a following UpdateTx writes over the
    // same state that was read here.
    db_.on(tx).first(base().where("id = ?", id).suffix("FOR UPDATE"), out);
  }
  std::vector<JawabanPeserta> FindByBanksoalAndPaperCodeForUpdateTx(const Context&, domain::Tx& tx,
                                                                    const std::string& banksoalId,
                                                                    const std::string& paperCode) override {
    // Two rows are enough for the caller to tell a single match from an ambiguous code. Corrected
    // rows are left out, since their code may belong to a newer paper by now.
    return db_.on(tx).list<JawabanPeserta>(base()
                                               .where("banksoal_id = ? AND paper_code = ? AND NOT checked",
                                                      banksoalId, paperCode)
                                               .order_by("created_at ASC")
                                               .limit(2)
                                               .suffix("FOR UPDATE"));
  }
  bool UpdateAiOpinion(const Context& ctx, const std::string& id, const std::string& opinion,
                       const Time& updatedAt) override {
    // RETURNING gives back one row per update, so an empty result means that the id does not
    // exist.
    return !db_.on(ctx)
                .query(sql("UPDATE jawaban_pesertas SET ai_opinion = ?, updated_at = ? WHERE id = ? RETURNING id",
                           opinion, updatedAt, id))
                .empty();
  }

 private:
  static Select base() {
    Select s(columns<JawabanPeserta>());
    s.from(kTable);
    return s;
  }
  // Mind the order of the arguments: paper(), paper_delete() and reset_checked() take the same
  // three ids in three different orders, and as all are strings a swap compiles and simply matches
  // nothing.
  static Select paper(const std::string& pesertaId, const std::string& jadwalId, const std::string& banksoalId) {
    return base()
        .where("peserta_id = ? AND jadwal_id = ? AND banksoal_id = ?", pesertaId, jadwalId, banksoalId)
        .order_by("created_at ASC");
  }
  static Stmt paper_delete(const std::string& banksoalId, const std::string& pesertaId, const std::string& jadwalId) {
    return Delete(kTable).where("banksoal_id = ? AND peserta_id = ? AND jadwal_id = ?", banksoalId, pesertaId,
                                jadwalId);
  }
  // Answers of finished attempts that wait for hand correction.
  static Select waiting(Select s) {
    // Adds table, joins and conditions to whatever columns `s` selects. An attempt is matched by
    // participant, schedule and bank together, since a participant can have answers in other
    // schedules. Both joins are inner ones, so an answer whose question is no longer in soals does
    // not show up as waiting.
    s.from(kTable)
        .join("JOIN siswa_ujians ON siswa_ujians.peserta_id = jawaban_pesertas.peserta_id AND "
              "siswa_ujians.jadwal_id = jawaban_pesertas.jadwal_id AND "
              "siswa_ujians.banksoal_id = jawaban_pesertas.banksoal_id")
        .join("JOIN soals ON soals.id = jawaban_pesertas.soal_id")
        .where("siswa_ujians.status_ujian = 3 AND NOT jawaban_pesertas.checked");
    return s;
  }
  // A corrected row's paper code was free for new papers; when an uncorrected row of the bank
  // holds it now, the row coming back to correction gives it up (two waiting rows with one code
  // could not be told apart by a scan, and the unique index on the codes refuses them).
  static Stmt reset_checked(const std::string& jadwalId, const std::string& banksoalId, const std::string& pesertaId) {
    // The right-hand sides read the row as it was before the update, so j.checked still tells
    // whether the row had been corrected although the same statement clears it. Example: row A is
    // corrected with code X and a newer uncorrected row B of the bank holds X; resetting A sets
    // its code to NULL and B keeps X. Without B, or when A was not yet corrected, A keeps its
    // code.
    return sql("UPDATE jawaban_pesertas j SET point = 0, checked = false, iscorrect = false, "
               "paper_code = CASE WHEN j.checked AND EXISTS (SELECT 1 FROM jawaban_pesertas o WHERE "
               "o.banksoal_id = j.banksoal_id AND o.paper_code = j.paper_code AND NOT o.checked) "
               "THEN NULL ELSE j.paper_code END "
               "WHERE j.banksoal_id = ? AND j.peserta_id = ? AND j.jadwal_id = ?",
               banksoalId, pesertaId, jadwalId);
  }
  static Stmt update_of(const JawabanPeserta& row) {
    // The Id of the record picks the row; nothing here reports an Id that matches none.
    return component::Update(kTable).set_record(row).where("id = ?", row.Id);
  }

  // The handle gives a runner per call: on(ctx) for single statements, on(tx) for those that
  // belong to a transaction.
  Db db_;
};

}  // namespace

std::shared_ptr<domain::JawabanPesertaRepository> NewJawabanPesertaRepository(component::Db db) {
  return std::make_shared<jawabanPesertaRepository>(std::move(db));
}

}  // namespace cbt::repository
