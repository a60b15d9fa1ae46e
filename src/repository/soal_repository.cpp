/*
 * Stores and reads the questions of a bank, turning their texts into the at-rest form on the way
 * in and back on the way out. Writes of whole questions pass through stored(), which has the texts
 * judged and then sealed; reads of whole questions open Pertanyaan again, in read() for lists and
 * in place for single rows. TextAtRest holds the switch and the key for both directions. Updates
 * of a sequence or competence item leave the texts alone.
 */
#include "repository/soal_repository.hpp"

#include "reader/html/text_judge.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace cbt::repository {

std::string TextAtRest::seal(const std::string& plain) const {
  return on_ ? util::EncryptDB(plain, key_) : plain;
}

std::string TextAtRest::open(const std::string& stored) const {
  return on_ ? util::DecryptDB(stored, key_).text : stored;
}

// A null stays null and is never sealed, so a column without a text remains distinct from one
// holding an empty text.
NullString TextAtRest::seal(const NullString& plain) const {
  if (!plain.valid) return plain;
  return NullString(seal(plain.value));
}

NullString TextAtRest::open(const NullString& stored) const {
  if (!stored.valid) return stored;
  return NullString(open(stored.value));
}

std::vector<std::string> TextAtRest::store(const Context& ctx, const std::vector<std::string_view>& texts) const {
  // Judging has to come first, because it must see the plain text and not the sealed one. The
  // results keep the order of the input, which stored() relies on when it puts them back by index.
  auto out = reader::html::AsStored(ctx, texts);
  if (on_)
    for (auto& t : out) t = seal(t);
  return out;
}

namespace {

using namespace cbt::component;
using domain::Soal;

constexpr const char* kTable = "soals";

class soalRepository final : public domain::SoalRepository {
 public:
  soalRepository(Db db, TextAtRest text) : db_(std::move(db)), text_(std::move(text)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  void DeleteById(const Context& ctx, const std::vector<std::string>& ids) override {
    db_.on(ctx).exec(Delete(kTable).where_in("id", ids));
  }

  std::vector<Soal> FindByBanksoalId(const Context& ctx, const std::string& banksoalId,
                                     std::int64_t sequenceType) override {
    // Type 0 orders by kind and then age, type 1 by the stored sequence. For other values no order
    // is requested, and the database may return the rows in any order.
    Select s = base().where("banksoal_id = ?", banksoalId);
    if (sequenceType == 0)
      s.order_by("tipe_soal ASC, created_at ASC");
    else if (sequenceType == 1)
      s.order_by("sequence ASC");
    return read(ctx, s);
  }

  std::vector<Soal> FindByBanksoalIdOrderByCreatedAt(const Context& ctx, const std::string& banksoalId) override {
    return read(ctx, base().where("banksoal_id = ?", banksoalId).order_by("created_at ASC"));
  }

  std::vector<Soal> FindByBanksoalIds(const Context& ctx, const std::vector<std::string>& banksoalIds) override {
    return read(ctx, base().where_in("banksoal_id", banksoalIds).order_by("tipe_soal ASC, created_at ASC"));
  }

  void FindById(const Context& ctx, const std::string& id, Soal& out) override {
    out = {};
    // The text is opened only when a row was found; otherwise the caller keeps the empty record
    // set above.
    if (db_.on(ctx).first(base().where("id = ?", id).limit(1), out)) out.Pertanyaan = text_.open(out.Pertanyaan);
  }

  // The same lookup as FindById, but the row stays locked until the transaction ends, so that a
  // following UpdateTx works on its latest version.
  void FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id, Soal& out) override {
    out = {};
    if (db_.on(tx).first(base().where("id = ?", id).suffix("FOR UPDATE"), out))
      out.Pertanyaan = text_.open(out.Pertanyaan);
  }

  std::vector<Soal> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return read(ctx, base().where_in("id", ids).order_by("created_at ASC"));
  }

  // Strictly later, so the question whose time is given is not returned again. A null time matches
  // no row, since a comparison with NULL is never true in SQL.
  void FindNextCreatedAt(const Context& ctx, const std::string& banksoalId, const NullTime& createdAt,
                         Soal& out) override {
    out = {};
    auto s = base()
                 .where("banksoal_id = ?", banksoalId)
                 .where("created_at > ?", createdAt)
                 .order_by("created_at ASC")
                 .limit(1);
    if (db_.on(ctx).first(s, out)) out.Pertanyaan = text_.open(out.Pertanyaan);
  }

  // One row for each pair of bank and type that has questions. A pair without any is absent from
  // the result, not listed with a total of 0.
  std::vector<domain::SoalInputted> Inputted(const Context& ctx, const std::vector<std::string>& banksoalIds) override {
    return db_.on(ctx).list<domain::SoalInputted>(Select({"banksoal_id", "tipe_soal"})
                                                      .column("count(*)::integer AS total")
                                                      .from(kTable)
                                                      .where_in("banksoal_id", banksoalIds)
                                                      .group_by("tipe_soal, banksoal_id"));
  }

  dto::Pagination<Soal> Paginate(const Context& ctx, const dto::QuerySoal& q) override {
    // Page and PerPage are used as they arrive, so the caller has to supply usable values.
    const auto& p = q.Paging;
    Select page = base().where("banksoal_id = ?", q.BanksoalId);
    Select count;
    count.column("count(*)").from(kTable).where("banksoal_id = ?", q.BanksoalId);
    // Each filter has to be added to both selects, or the total no longer fits the rows. A type of
    // 0 or less means all types.
    if (q.TipeSoal > 0) {
      page.where("tipe_soal = ?", q.TipeSoal);
      count.where("tipe_soal = ?", q.TipeSoal);
    }
    // Questions saved together may share a creation time; the id gives them a fixed order, so none
    // is repeated or lost between pages.
    page.order_by("created_at ASC, id ASC").limit(p.PerPage).offset(p.offset());
    auto rows = read(ctx, page);
    auto total = db_.on(ctx).scalar<std::int64_t>(count).value_or(0);
    return dto::Pagination<Soal>::make(p, total, std::move(rows));
  }

  void Save(const Context& ctx, const Soal& soal) override {
    // The vector returned by stored() lives until the end of the full statement, so the reference
    // from front() is still valid while the insert is built.
    db_.on(ctx).exec(Insert(kTable).record(stored(ctx, {soal}).front()));
  }

  void SaveAllTx(const Context& ctx, domain::Tx& tx, const std::vector<Soal>& soals) override {
    db_.on(tx).insert_records(kTable, stored(ctx, soals));
  }

  void SaveTx(const Context& ctx, domain::Tx& tx, const Soal& soal) override {
    db_.on(tx).exec(Insert(kTable).record(stored(ctx, {soal}).front()));
  }

  std::int64_t UpdateCompetenceItemTx(const Context&, domain::Tx& tx, const std::vector<std::string>& ids,
                                      const std::string& competenceItemId) override {
    return db_.on(tx).exec(component::Update(kTable)
                               .set("competence_item_id", competenceItemId)
                               .set("updated_at", Time{timeutil::now_us()})
                               .where_in("id", ids));
  }

  bool UpdateSequence(const Context& ctx, const std::string& id, std::int64_t sequence) override {
    return db_.on(ctx).exec(component::Update(kTable).set("sequence", sequence).where("id = ?", id)) > 0;
  }

  bool UpdateTx(const Context& ctx, domain::Tx& tx, const Soal& soal) override {
    // The id is left out of the SET list and only selects the row. False means that no row has
    // this id.
    return db_.on(tx).exec(
               component::Update(kTable).set_record(stored(ctx, {soal}).front(), {"id"}).where("id = ?", soal.Id)) > 0;
  }

 private:
  static Select base() {
    Select s(columns<Soal>());
    s.from(kTable);
    return s;
  }

  // List reads of whole questions should end here: a query that bypasses it would hand out sealed
  // texts while the switch is on.
  std::vector<Soal> read(const Context& ctx, const Select& s) {
    auto rows = db_.on(ctx).list<Soal>(s);
    if (text_.on())
      for (auto& r : rows) r.Pertanyaan = text_.open(r.Pertanyaan);
    return rows;
  }

  // The rows as stored: the question texts judged and sealed, the supports (reference answer,
  // listening direction), which are shown too, judged but not sealed.
  std::vector<Soal> stored(const Context& ctx, const std::vector<Soal>& soals) const {
    // These are views into the caller's questions, not copies, so the texts must stay unchanged
    // until both batches have been judged.
    std::vector<std::string_view> questions, supports;
    for (const auto& s : soals) {
      questions.push_back(s.Pertanyaan);
      if (s.Supports.valid) supports.push_back(s.Supports.value);
    }
    auto sealed = text_.store(ctx, questions);
    auto shown = reader::html::AsStored(ctx, supports);
    std::vector<Soal> out = soals;
    // Only valid supports were collected, so they need an index of their own. With three questions
    // of which the second has none, shown holds two texts: question 0 takes shown[0] and question
    // 2 takes shown[1].
    std::size_t k = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].Pertanyaan = std::move(sealed[i]);
      if (out[i].Supports.valid) out[i].Supports.value = std::move(shown[k++]);
    }
    return out;
  }

  Db db_;
  TextAtRest text_;
};

}  // namespace

std::shared_ptr<domain::SoalRepository> NewSoalRepository(component::Db db, const config::Config& cfg) {
  return std::make_shared<soalRepository>(std::move(db), TextAtRest(cfg.Database.Encrypt, cfg.Security.DbTextKey));
}

}  // namespace cbt::repository
