// The answer-key rows of questions; their texts share the at-rest form of the question texts.
#include "repository/jawaban_soal_repository.hpp"
#include "repository/soal_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::JawabanSoal;

constexpr const char* kTable = "jawaban_soals";

// Callers deal in clear text on both sides: writes pass through stored, and reads pass through
// opened or, for a single row, text_.open directly.
class jawabanSoalRepository final : public domain::JawabanSoalRepository {
 public:
  jawabanSoalRepository(Db db, TextAtRest text) : db_(std::move(db)), text_(std::move(text)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  // Both conditions sit in one statement, so rows of other questions stay even though their ids
  // are absent from keepIds.
  void DeleteNotInTx(const Context&, domain::Tx& tx, const std::string& soalId,
                     const std::vector<std::string>& keepIds) override {
    db_.on(tx).exec(Delete(kTable).where("soal_id = ?", soalId).where_not_in("id", keepIds));
  }

  void FindById(const Context& ctx, const std::string& id, JawabanSoal& out) override {
    // The reset comes first so that a miss leaves an empty record instead of what the caller's
    // object held before.
    out = {};
    if (db_.on(ctx).first(Select(columns<JawabanSoal>()).from(kTable).where("id = ?", id).limit(1), out))
      out.TextJawaban = text_.open(out.TextJawaban);
  }

  std::vector<JawabanSoal> FindBySoalIds(const Context& ctx, const std::vector<std::string>& soalIds) override {
    return opened(db_.on(ctx).list<JawabanSoal>(by_soal(soalIds)));
  }

  std::vector<JawabanSoal> FindBySoalIdsTx(const Context&, domain::Tx& tx,
                                           const std::vector<std::string>& soalIds) override {
    return opened(db_.on(tx).list<JawabanSoal>(by_soal(soalIds)));
  }

  void Save(const Context& ctx, const JawabanSoal& row) override {
    // stored answers one row per input row, so front() exists here. The temporary vector lives to
    // the end of the statement, which keeps the reference usable while exec runs.
    db_.on(ctx).exec(Insert(kTable).record(stored(ctx, {row}).front()));
  }

  void SaveAll(const Context& ctx, const std::vector<JawabanSoal>& rows) override {
    db_.on(ctx).insert_records(kTable, stored(ctx, rows));
  }

  void SaveAllTx(const Context& ctx, domain::Tx& tx, const std::vector<JawabanSoal>& rows) override {
    db_.on(tx).insert_records(kTable, stored(ctx, rows));
  }

  void SaveTx(const Context& ctx, domain::Tx& tx, const JawabanSoal& row) override {
    db_.on(tx).exec(Insert(kTable).record(stored(ctx, {row}).front()));
  }

  // The row must match on both id and question. An answer that belongs to another question is left
  // alone and the result is false.
  bool UpdateTx(const Context& ctx, domain::Tx& tx, const JawabanSoal& row) override {
    return db_.on(tx).exec(component::Update(kTable)
                               .set_record(stored(ctx, {row}).front(), {"id"})
                               .where("id = ?", row.Id)
                               .where("soal_id = ?", row.SoalId)) > 0;
  }

 private:
  // Shared by both finders. The id breaks ties between answers with the same created_at, so their
  // order stays stable between reads.
  static Select by_soal(const std::vector<std::string>& soalIds) {
    return Select(columns<JawabanSoal>()).from(kTable).where_in("soal_id", soalIds).order_by("created_at ASC, id ASC");
  }
  std::vector<JawabanSoal> opened(std::vector<JawabanSoal> rows) const {
    if (text_.on())
      for (auto& r : rows) r.TextJawaban = text_.open(r.TextJawaban);
    return rows;
  }
  // The rows as stored: every non-NULL text judged and sealed.
  std::vector<JawabanSoal> stored(const Context& ctx, const std::vector<JawabanSoal>& rows) const {
    // These views point into the strings of rows, so rows must stay unchanged until store has
    // returned.
    std::vector<std::string_view> texts;
    for (const auto& r : rows)
      if (r.TextJawaban.valid) texts.push_back(r.TextJawaban.value);
    auto sealed = text_.store(ctx, texts);
    std::vector<JawabanSoal> out = rows;
    // k counts only the non-NULL texts. For "a", NULL, "b", store gets two texts: sealed[0] goes
    // to the first row, the second is skipped, and sealed[1] goes to the third.
    std::size_t k = 0;
    for (auto& r : out)
      if (r.TextJawaban.valid) r.TextJawaban.value = std::move(sealed[k++]);
    return out;
  }

  Db db_;
  TextAtRest text_;
};

}  // namespace

std::shared_ptr<domain::JawabanSoalRepository> NewJawabanSoalRepository(component::Db db, const config::Config& cfg) {
  return std::make_shared<jawabanSoalRepository>(std::move(db), TextAtRest(cfg.Database.Encrypt, cfg.Security.DbTextKey));
}

}  // namespace cbt::repository
