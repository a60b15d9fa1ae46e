#include "service/competence_item_service.hpp"

#include <algorithm>
#include <exception>

#include "domain/competence.hpp"
#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::CompetenceItem;

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

using hai::Logged;

// The request's content fields; the item's competence, index and creation time are not among
// them. The description is always a value, the empty text included.
void set_content(CompetenceItem& it, const dto::CompetenceItemReq& req) {
  it.TipeSoal = req.TipeSoal;
  it.TotalSoal = req.TotalSoal;
  it.Code = req.Code;
  it.Point = req.Point;
  it.Part = req.Part;
  it.WrongPoint = req.WrongPoint;
  it.Name = req.Name;
  it.Description = NullString(req.Description);
}

class competenceItemService final : public domain::CompetenceItemService {
 public:
  explicit competenceItemService(const container::Repository& repo)
      : repo_(repo.CompetenceRepository), db_(repo.DbRepository) {}

  // One statement: an item deleted meanwhile is not found, not a success.
  void Delete(const Context& ctx, const std::string& id) override {
    // The other items keep their indexes: the gap stays open.
    const bool deleted = Logged(ctx, "[ID:201016-1-528123]", [&] { return repo_->DeleteItemById(ctx, id); });
    if (!deleted) throw domain::ErrDataNotFound;
  }

  // Under the competence's row lock, so two items added at once get two indexes.
  void Store(const Context& ctx, const dto::CompetenceItemReq& req) override {
    domain::Tx tx = Logged(ctx, "[ID:B04N]", [&] { return db_->Begin(ctx); });
    auto c = Logged(ctx, "[ID:B04N]", [&] { return repo_->FindByIdForUpdateTx(ctx, tx, req.CompetenceId); });
    if (c.Id.empty()) throw domain::ErrDataNotFound;
    // After the highest index, not the count: a new item always comes last, even after deletions.
    const std::int64_t highest = repo_->HighestItemIndexTx(ctx, tx, c.Id);

    CompetenceItem it;
    it.Id = util::NewUUID();
    it.CompetenceId = c.Id;
    set_content(it, req);
    it.Index = highest + 1;
    it.CreatedAt = now();
    it.UpdatedAt = it.CreatedAt;
    Logged(ctx, "[ID:201221-1-557023]", [&] {
      repo_->SaveItemTx(ctx, tx, it);
      tx.Commit();
    });
  }

  // Both rows are locked (in id order, so two swaps over a shared item queue instead of
  // deadlocking) and read under the lock, and only their indexes are written, in one transaction:
  // a second swap sees the first one's result, and an edit of the items' other fields stays.
  void SwitchIndex(const Context& ctx, const std::string& src, const std::string& dst) override {
    // The same id twice, or an empty or unknown one, finds fewer than two rows.
    if (src.empty() || dst.empty() || src == dst) throw domain::ErrDataNotFound;
    domain::Tx tx = Logged(ctx, "[ID:1710842365]", [&] { return db_->Begin(ctx); });
    auto rows = Logged(ctx, "[ID:1710842365]", [&] { return repo_->FindItemByIdsForUpdateTx(ctx, tx, {src, dst}); });
    auto find = [&](const std::string& id) {
      return std::find_if(rows.begin(), rows.end(), [&](const CompetenceItem& i) { return i.Id == id; });
    };
    auto a = find(src), b = find(dst);
    if (rows.size() < 2 || a == rows.end() || b == rows.end()) throw domain::ErrDataNotFound;
    // The update times stay: a reorder is not an edit of the item.
    Logged(ctx, "[ID:1710842654]", [&] { repo_->UpdateItemIndexTx(ctx, tx, a->Id, b->Index); });
    Logged(ctx, "[ID:1710842664]", [&] { repo_->UpdateItemIndexTx(ctx, tx, b->Id, a->Index); });
    Logged(ctx, "[ID:1710842664]", [&] { tx.Commit(); });
  }

  // Only the editor's columns, in one statement: a reorder in flight keeps its index, and an item
  // deleted meanwhile is not found.
  void Update(const Context& ctx, const dto::CompetenceItemReq& req) override {
    CompetenceItem it;
    it.Id = req.Id;
    set_content(it, req);
    it.UpdatedAt = now();
    const bool updated = Logged(ctx, "[ID:201016-1-478123]", [&] { return repo_->UpdateItemContent(ctx, it); });
    if (!updated) throw domain::ErrDataNotFound;
  }

 private:
  std::shared_ptr<domain::CompetenceRepository> repo_;
  std::shared_ptr<domain::DbRepository> db_;
};

}  // namespace

std::shared_ptr<domain::CompetenceItemService> NewCompetenceItemService(const container::Repository& repo) {
  return std::make_shared<competenceItemService>(repo);
}

}  // namespace cbt::service
