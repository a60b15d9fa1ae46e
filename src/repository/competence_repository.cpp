/*
 * Keeps competences and their items, which live in two tables linked by competence_id. Methods
 * that take a Tx run on the caller's transaction and ignore the Context. Updates and single
 * deletes return whether a row matched, so false means the id was not found or a further condition
 * failed. The ForUpdate finders, HighestItemIndexTx, SaveItemTx and UpdateItemIndexTx are meant to
 * be combined in one transaction when the item order changes.
 */
#include "repository/competence_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Competence;
using domain::CompetenceItem;

constexpr const char* kTable = "competences";
constexpr const char* kItems = "competence_items";

class competenceRepository final : public domain::CompetenceRepository {
 public:
  explicit competenceRepository(Db db) : db_(std::move(db)) {}

  // Runs on the caller's transaction like the Tx methods, despite the Ctx in its name.
  void DeleteAllCtx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  // The statement names just the competences table; items have delete methods of their own.
  bool DeleteById(const Context& ctx, const std::string& id) override {
    return db_.on(ctx).exec(Delete(kTable).where("id = ?", id)) > 0;
  }

  void DeleteItemAllCtx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kItems)); }

  bool DeleteItemById(const Context& ctx, const std::string& id) override {
    return db_.on(ctx).exec(Delete(kItems).where("id = ?", id)) > 0;
  }

  std::vector<Competence> Find(const Context& ctx, const dto::QueryCompetence& q) override {
    Select s(columns<Competence>());
    s.from(kTable);
    // An empty CreatedBy adds no condition, so competences of all creators are listed.
    if (!q.CreatedBy.empty()) s.where("created_by = ?", q.CreatedBy);
    s.order_by("created_at DESC");
    return db_.on(ctx).list<Competence>(s);
  }

  Competence FindById(const Context& ctx, const std::string& id) override {
    Competence c;
    db_.on(ctx).first(Select(columns<Competence>()).from(kTable).where("id = ?", id).limit(1), c);
    return c;
  }

  std::vector<Competence> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Competence>(Select(columns<Competence>()).from(kTable).where_in("id", ids));
  }

  // Items of several competences come back in one list ordered by creation time, not grouped; the
  // caller sorts them out by competence id. Oldest come first here, while FindItems returns the
  // newest first.
  std::vector<CompetenceItem> FindItemByCompetence(const Context& ctx,
                                                   const std::vector<std::string>& competenceIds) override {
    return db_.on(ctx).list<CompetenceItem>(Select(columns<CompetenceItem>())
                                                .from(kItems)
                                                .where_in("competence_id", competenceIds)
                                                .order_by("created_at ASC"));
  }

  CompetenceItem FindItemById(const Context& ctx, const std::string& id) override {
    CompetenceItem it;
    db_.on(ctx).first(Select(columns<CompetenceItem>()).from(kItems).where("id = ?", id).limit(1), it);
    return it;
  }

  std::vector<CompetenceItem> FindItemByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<CompetenceItem>(Select(columns<CompetenceItem>()).from(kItems).where_in("id", ids));
  }

  std::vector<CompetenceItem> FindItems(const Context& ctx) override {
    return db_.on(ctx).list<CompetenceItem>(Select(columns<CompetenceItem>()).from(kItems).order_by("created_at DESC"));
  }

  void Save(const Context& ctx, const Competence& c) override { db_.on(ctx).exec(Insert(kTable).record(c)); }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Competence>& list) override {
    db_.on(tx).insert_records(kTable, list);
  }

  void SaveItem(const Context& ctx, const CompetenceItem& item) override {
    db_.on(ctx).exec(Insert(kItems).record(item));
  }

  void SaveItemAllTx(const Context&, domain::Tx& tx, const std::vector<CompetenceItem>& list) override {
    db_.on(tx).insert_records(kItems, list);
  }

  void SaveTx(const Context&, domain::Tx& tx, const Competence& c) override {
    db_.on(tx).exec(Insert(kTable).record(c));
  }

  // CreatedBy serves as a condition and is not written, so c must carry the id of the user making
  // the change. False means the competence is missing or belongs to someone else. Columns outside
  // the list stay as stored.
  bool UpdateOwned(const Context& ctx, const Competence& c) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set_only(c, {"code", "name", "total_part", "updated_at"})
                                .where("id = ?", c.Id)
                                .where("created_by = ?", c.CreatedBy)) > 0;
  }

  // The item's index and competence_id are not in the list, so editing the content neither moves
  // the item nor changes its parent. There is no owner condition here, unlike UpdateOwned; the
  // caller has to check that.
  bool UpdateItemContent(const Context& ctx, const CompetenceItem& it) override {
    return db_.on(ctx).exec(component::Update(kItems)
                                .set_only(it, {"tipe_soal", "total_soal", "code", "point", "part", "wrong_point",
                                               "name", "description", "updated_at"})
                                .where("id = ?", it.Id)) > 0;
  }

  // The fixed order avoids deadlocks: two transactions asking for {a, b} and {b, a} both lock a
  // first, so one waits for the other. Ids that do not exist are missing from the result, which a
  // caller can detect by comparing sizes.
  std::vector<CompetenceItem> FindItemByIdsForUpdateTx(const Context&, domain::Tx& tx,
                                                       const std::vector<std::string>& ids) override {
    // With ORDER BY the rows are locked in that order.
    return db_.on(tx).list<CompetenceItem>(
        Select(columns<CompetenceItem>()).from(kItems).where_in("id", ids).order_by("id ASC").suffix("FOR UPDATE"));
  }

  // The row stays locked until tx ends. Holding it makes other transactions that lock the same
  // competence this way wait, which serializes changes to its item list.
  Competence FindByIdForUpdateTx(const Context&, domain::Tx& tx, const std::string& id) override {
    Competence c;
    db_.on(tx).first(Select(columns<Competence>()).from(kTable).where("id = ?", id).suffix("FOR UPDATE"), c);
    return c;
  }

  std::int64_t HighestItemIndexTx(const Context&, domain::Tx& tx, const std::string& competenceId) override {
    // Yields -1 for a competence without items, so highest + 1 gives 0 for the first item and 5
    // after a highest of 4. Reading max() locks nothing: two transactions could see the same value
    // unless both first lock the competence with FindByIdForUpdateTx.
    return db_.on(tx)
        .scalar<std::int64_t>(Select({"COALESCE(max(\"index\"), -1)"}).from(kItems).where("competence_id = ?", competenceId))
        .value_or(-1);
  }

  void SaveItemTx(const Context&, domain::Tx& tx, const CompetenceItem& item) override {
    db_.on(tx).exec(Insert(kItems).record(item));
  }

  // Moves one item and leaves its neighbours alone, so a reordering takes one call per moved item,
  // all in the same tx to keep the order consistent for readers.
  bool UpdateItemIndexTx(const Context&, domain::Tx& tx, const std::string& id, std::int64_t index) override {
    return db_.on(tx).exec(component::Update(kItems).set("index", index).where("id = ?", id)) > 0;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::CompetenceRepository> NewCompetenceRepository(component::Db db) {
  return std::make_shared<competenceRepository>(std::move(db));
}

}  // namespace cbt::repository
