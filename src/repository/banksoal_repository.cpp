/*
 * Builds the SQL for the banksoals table and maps rows to and from domain::Banksoal. Reads start
 * from base() and add their own filter, order and limit. Methods whose name ends in Tx run on the
 * caller's open transaction and ignore the Context; the others go through db_.on(ctx). Locking a
 * bank is a pair of conditional updates, LockIfUnlocked and UnlockIfKey, that report by the
 * affected row count whether they took effect.
 */
#include "repository/banksoal_repository.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Banksoal;

constexpr const char* kTable = "banksoals";

// The column list comes from the Banksoal field mapping, so a newly mapped field is read by all
// the finders without touching them.
Select base() { return Select(columns<Banksoal>()).from(kTable); }

// The columns the bank update owns: code, subject, competence, order, weights, the sixteen quotas
// (code01_max to code16_max) and updated_at.
bool is_detail_column(std::string_view column) {
  static constexpr std::string_view kDetails[] = {"competence_id", "kode_banksoal", "sequence_type", "persen",
                                                  "matpel_id", "updated_at"};
  // Length 10 leaves exactly two characters between the prefix and the suffix: code01_max (4 + 2 +
  // 4) passes, code1_max with nine does not. The two characters are not checked to be digits.
  if (column.size() == 10 && column.starts_with("code") && column.ends_with("_max")) return true;
  return std::find(std::begin(kDetails), std::end(kDetails), column) != std::end(kDetails);
}

class banksoalRepository final : public domain::BanksoalRepository {
 public:
  explicit banksoalRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  // Returns nothing, so the caller does not learn whether the id existed.
  void DeleteById(const Context& ctx, const std::string& id) override {
    db_.on(ctx).exec(Delete(kTable).where("id = ?", id));
  }

  std::vector<Banksoal> Find(const Context& ctx) override {
    return db_.on(ctx).list<Banksoal>(base().order_by("created_at DESC"));
  }

  std::vector<Banksoal> FindByAuthor(const Context& ctx, const std::string& author) override {
    return db_.on(ctx).list<Banksoal>(base().where("author = ?", author).order_by("created_at DESC"));
  }

  Banksoal FindByCode(const Context& ctx, const std::string& code) override {
    Banksoal b;
    db_.on(ctx).first(base().where("kode_banksoal = ?", code).limit(1), b);
    return b;
  }

  Banksoal FindById(const Context& ctx, const std::string& id) override {
    Banksoal b;
    db_.on(ctx).first(base().where("id = ?", id).limit(1), b);
    return b;
  }

  // No order is set, so the rows need not follow the order of ids; match them up by Id.
  std::vector<Banksoal> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Banksoal>(base().where_in("id", ids));
  }

  // The code filter is a LIKE pattern on purpose ("%" and "_" typed by the user act as
  // wildcards); it is always a bound value.
  dto::Pagination<Banksoal> Paginate(const Context& ctx, const dto::QueryBanksoal& q) override {
    const auto& p = q.Paging;
    Select page = base();
    Select count;
    count.column("count(*)").from(kTable);
    // One lambda filters both queries, so the total counts the same set the page is cut from.
    // Empty query fields add no condition. A Code of "mat" is bound as "%mat%" and matches
    // anywhere in the code.
    auto filter = [&](Select& s) {
      if (!q.AuthorID.empty()) s.where("author = ?", q.AuthorID);
      if (!q.Code.empty()) s.where("kode_banksoal LIKE ?", "%" + q.Code + "%");
      if (!q.MatpelID.empty()) s.where("matpel_id = ?", q.MatpelID);
    };
    filter(page);
    filter(count);
    // Only the page query is sorted and cut; the count must run without a limit to cover all
    // matching rows.
    page.order_by("created_at DESC").limit(p.PerPage).offset(p.offset());
    auto rows = db_.on(ctx).list<Banksoal>(page);
    auto total = db_.on(ctx).scalar<std::int64_t>(count).value_or(0);
    auto out = dto::Pagination<Banksoal>::make(p, total, std::move(rows));
    // To holds the number of rows on this page, not the position of the last one: a third page
    // with 4 rows gives 4. It is read from out.Data because rows has been moved away.
    out.To = static_cast<std::int64_t>(out.Data.size());
    return out;
  }

  void Save(const Context& ctx, const Banksoal& b) override { db_.on(ctx).exec(Insert(kTable).record(b)); }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Banksoal>& list) override {
    db_.on(tx).insert_records(kTable, list);
  }

  void SaveTx(const Context&, domain::Tx& tx, const Banksoal& b) override {
    db_.on(tx).exec(Insert(kTable).record(b));
  }

  // Walks the mapped fields and puts just the detail columns into the SET list. Author, supports
  // and the lock columns keep their stored values, even if b carries others; they have their own
  // update methods.
  void UpdateDetails(const Context& ctx, const Banksoal& b) override {
    component::Update u(kTable);
    fields::for_each<Banksoal>([&](const auto& f) {
      if (is_detail_column(f.column)) u.set(f.column, b.*(f.ptr));
    });
    db_.on(ctx).exec(u.where("id = ?", b.Id));
  }

  void UpdateAuthor(const Context& ctx, const std::string& id, const std::string& author) override {
    db_.on(ctx).exec(component::Update(kTable).set("author", author).where("id = ?", id));
  }

  // The test and the write are one UPDATE, so of two callers racing for the same bank one changes
  // the row and the other gets false. False also comes back for an unknown id.
  bool LockIfUnlocked(const Context& ctx, const std::string& id, const std::string& keyLock,
                      const std::string& lockBy) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("is_locked", true)
                                .set("key_lock", keyLock)
                                .set("lock_by", lockBy)
                                .where("id = ?", id)
                                .where("NOT is_locked")) > 0;
  }

  // The key must equal the one stored by LockIfUnlocked. Flag, key and holder are cleared
  // together, so repeating the call with the same key matches no row and returns false.
  bool UnlockIfKey(const Context& ctx, const std::string& id, const std::string& keyLock) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("is_locked", false)
                                .set("key_lock", NullString())
                                .set("lock_by", NullString())
                                .where("id = ?", id)
                                .where("is_locked")
                                .where("key_lock = ?", keyLock)) > 0;
  }

  // FOR UPDATE keeps the row locked until tx ends. A change to supports that depends on the old
  // value should read here and write through UpdateSupportsTx in the same transaction.
  Banksoal FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id) override {
    Banksoal b;
    db_.on(tx).first(base().where("id = ?", id).suffix("FOR UPDATE"), b);
    return b;
  }

  void UpdateSupportsTx(const Context&, domain::Tx& tx, const std::string& id, const NullString& supports) override {
    db_.on(tx).exec(component::Update(kTable).set("supports", supports).where("id = ?", id));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::BanksoalRepository> NewBanksoalRepository(component::Db db) {
  return std::make_shared<banksoalRepository>(std::move(db));
}

}  // namespace cbt::repository
