#include "service/competence_item_service.hpp"

#include <algorithm>
#include <exception>

#include "domain/competence.hpp"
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
  explicit competenceItemService(const container::Repository& repo) : repo_(repo.CompetenceRepository) {}

  void Delete(const Context& ctx, const std::string& id) override {
    auto it = Logged(ctx, "[ID:201016-1-498123]", [&] { return repo_->FindItemById(ctx, id); });
    if (it.Id.empty()) throw domain::ErrDataNotFound;
    // The other items keep their indexes: the gap stays open.
    Logged(ctx, "[ID:201016-1-528123]", [&] { repo_->DeleteItemById(ctx, id); });
  }

  void Store(const Context& ctx, const dto::CompetenceItemReq& req) override {
    auto c = Logged(ctx, "[ID:B04N]", [&] { return repo_->FindById(ctx, req.CompetenceId); });
    if (c.Id.empty()) throw domain::ErrDataNotFound;
    const auto items = repo_->FindItemByCompetence(ctx, {c.Id});
    // After the highest index, not the count: a new item always comes last, even after deletions.
    std::int64_t highest = -1;
    for (const auto& i : items) highest = std::max(highest, i.Index);

    CompetenceItem it;
    it.Id = util::NewUUID();
    it.CompetenceId = c.Id;
    set_content(it, req);
    it.Index = highest + 1;
    it.CreatedAt = now();
    it.UpdatedAt = it.CreatedAt;
    Logged(ctx, "[ID:201221-1-557023]", [&] { repo_->SaveItem(ctx, it); });
  }

  void SwitchIndex(const Context& ctx, const std::string& src, const std::string& dst) override {
    auto rows = Logged(ctx, "[ID:1710842365]", [&] { return repo_->FindItemByIds(ctx, {src, dst}); });
    auto find = [&](const std::string& id) {
      return std::find_if(rows.begin(), rows.end(), [&](const CompetenceItem& i) { return i.Id == id; });
    };
    // The same id twice, or an empty or unknown one, finds fewer than two rows.
    if (rows.size() < 2 || src == dst) throw domain::ErrDataNotFound;
    auto a = find(src), b = find(dst);
    if (a == rows.end() || b == rows.end()) throw domain::ErrDataNotFound;
    std::swap(a->Index, b->Index);
    // Whole records as read, so their update times stay.
    Logged(ctx, "[ID:1710842654]", [&] { repo_->UpdateItem(ctx, *a); });
    Logged(ctx, "[ID:1710842664]", [&] { repo_->UpdateItem(ctx, *b); });
  }

  void Update(const Context& ctx, const dto::CompetenceItemReq& req) override {
    auto it = Logged(ctx, "[ID:201016-1-468123]", [&] { return repo_->FindItemById(ctx, req.Id); });
    if (it.Id.empty()) throw domain::ErrDataNotFound;
    set_content(it, req);
    it.UpdatedAt = now();
    Logged(ctx, "[ID:201016-1-478123]", [&] { repo_->UpdateItem(ctx, it); });
  }

 private:
  std::shared_ptr<domain::CompetenceRepository> repo_;
};

}  // namespace

std::shared_ptr<domain::CompetenceItemService> NewCompetenceItemService(const container::Repository& repo) {
  return std::make_shared<competenceItemService>(repo);
}

}  // namespace cbt::service
