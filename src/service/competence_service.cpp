/*
 * Lists, shows, creates, edits and deletes competences and their items on top of one repository.
 * Index and Select first ask owner_filter which records the caller may list, while Update hands
 * the caller's id to the repository as part of the write. Index answers competences with their
 * items in order, Select a short form without items, and Show a single competence. Imports from a
 * workbook are passed on to StoreCompetenceFromExcel, which runs its own transaction.
 */
#include "service/competence_service.hpp"

#include <algorithm>
#include <exception>

#include "collection/collection.hpp"
#include "collection/competence.hpp"
#include "domain/errors.hpp"
#include "domain/user.hpp"
#include "dto/response.hpp"
#include "service/competence_import.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Competence;
using domain::CompetenceItem;

NullTime now() { return NullTime(Time{timeutil::now_us()}); }

// Index asks for the place, Show does not; without it Part and Index keep their default values in
// the answer.
dto::CompetenceItemData item_data(const CompetenceItem& it, bool withPlace) {
  dto::CompetenceItemData d;
  d.Id = it.Id;
  d.Code = it.Code;
  d.Point = it.Point;
  d.WrongPoint = it.WrongPoint;
  d.Name = it.Name;
  d.Description = it.Description.valid ? it.Description.value : std::string();
  d.CompetenceId = it.CompetenceId;
  d.TipeSoal = it.TipeSoal;
  d.TotalSoal = it.TotalSoal;
  if (withPlace) {
    d.Part = it.Part;
    d.Index = it.Index;
  }
  return d;
}

using hai::Logged;

class competenceService final : public domain::CompetenceService {
 public:
  explicit competenceService(const container::Repository& repo) : repo_(repo.CompetenceRepository), all_(repo) {}

  void Delete(const Context& ctx, const std::string& id) override {
    // One statement: a competence deleted meanwhile is not found, not a success.
    const bool deleted = Logged(ctx, "[ID:201000-1-448123]", [&] { return repo_->DeleteById(ctx, id); });
    if (!deleted) throw domain::ErrDataNotFound;
  }

  std::vector<dto::CompetenceData> Index(const Context& ctx) override {
    std::vector<Competence> list;
    // No filter means the caller may see nothing: the query is skipped and the list stays empty.
    if (auto q = owner_filter(ctx)) list = Logged(ctx, "[ID:201221-2-547023]", [&] { return repo_->Find(ctx, *q); });
    std::vector<dto::CompetenceData> out;
    // Returns before the item query, which would otherwise run with an empty list of ids.
    if (list.empty()) return out;

    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto& c : list) ids.push_back(c.Id);
    auto items = Logged(ctx, "[ID:201221-3-547023]", [&] { return repo_->FindItemByCompetence(ctx, ids); });
    // One sort over the items of all competences, done before they are split up. Being stable, it
    // keeps the repository's order among items with the same Index.
    std::stable_sort(items.begin(), items.end(),
                     [](const CompetenceItem& a, const CompetenceItem& b) { return a.Index < b.Index; });
    // The items are moved into the groups, so the vector must not be used after this line.
    auto byCompetence = collection::Collection(std::move(items)).GroupKeyString(collection::competence::GetCompetenceId);

    out.reserve(list.size());
    for (const auto& c : list) {
      // Item starts as an empty list, not as nullopt: the push_back below dereferences it, and a
      // competence without items answers an empty list.
      dto::CompetenceData d{c.Id, c.Code, c.Name, c.TotalPart, std::vector<dto::CompetenceItemData>{}};
      if (auto it = byCompetence.find(c.Id); it != byCompetence.end())
        for (const auto& item : it->second) d.Item->push_back(item_data(item, true));
      out.push_back(std::move(d));
    }
    return out;
  }

  std::vector<dto::CompetenceData> Select(const Context& ctx) override {
    std::vector<Competence> list;
    if (auto q = owner_filter(ctx)) list = Logged(ctx, "[ID:201221-1-547023]", [&] { return repo_->Find(ctx, *q); });
    std::vector<dto::CompetenceData> out;
    out.reserve(list.size());
    // The short form: TotalPart is fixed at 0 and Item is nullopt, since no items were loaded. In
    // Index an empty list means something else, namely that there are none.
    for (const auto& c : list) out.push_back({c.Id, c.Code, c.Name, 0, std::nullopt});
    return out;
  }

  // Unlike Index, this answers TotalPart as 0 and leaves the items in the order the repository
  // returns them.
  dto::CompetenceData Show(const Context& ctx, const std::string& id) override {
    auto c = Logged(ctx, "[ID:201221-5-547023]", [&] { return repo_->FindById(ctx, id); });
    auto items = Logged(ctx, "[ID:201221-6-547023]", [&] { return repo_->FindItemByCompetence(ctx, {id}); });
    dto::CompetenceData d{c.Id, c.Code, c.Name, 0, std::vector<dto::CompetenceItemData>{}};
    d.Item->reserve(items.size());
    for (const auto& item : items) d.Item->push_back(item_data(item, false));
    return d;
  }

  void Store(const Context& ctx, const dto::CompetenceReq& req) override {
    const auto caller = util::GetUserValueInterface(ctx);
    Competence c;
    c.Id = util::NewUUID();
    c.Code = req.Code;
    c.Name = req.Name;
    c.TotalPart = req.TotalPart;
    c.CreatedBy = caller.Id;
    c.CreatedAt = now();
    // Copied, not taken from a second now(), so a new record has exactly equal times.
    c.UpdatedAt = c.CreatedAt;
    Logged(ctx, "[ID:201221-4-547023]", [&] { repo_->Save(ctx, c); });
  }

  void StoreFromExcel(const Context& ctx, const std::string& path) override {
    // Passes the whole repository record, because the import needs DbRepository besides the
    // competence repository.
    StoreCompetenceFromExcel(ctx, all_, path);
  }

  void Update(const Context& ctx, const dto::CompetenceReq& req) override {
    const auto caller = util::GetUserValueInterface(ctx);
    // Only the creator may change it; the head master is no exception. The owner test and the
    // write are one statement, which writes only the edited columns.
    if (caller.Id.empty()) throw domain::ErrDataNotFound;
    Competence c;
    c.Id = req.Id;
    c.Code = req.Code;
    c.Name = req.Name;
    c.TotalPart = req.TotalPart;
    // Here the caller's id is what the owner test compares against, not a new owner to be written.
    c.CreatedBy = caller.Id;
    c.UpdatedAt = now();
    const bool updated = Logged(ctx, "[ID:1714053568]", [&] { return repo_->UpdateOwned(ctx, c); });
    // An unknown id and a competence of somebody else give the same error, so the caller cannot
    // tell them apart.
    if (!updated) throw domain::ErrDataNotFound;
  }

 private:
  // The head master sees every competence, anyone else only their own. A caller without an id
  // owns nothing (rather than an empty filter, which would mean "every competence").
  static std::optional<dto::QueryCompetence> owner_filter(const Context& ctx) {
    const auto caller = util::GetUserValueInterface(ctx);
    // Tested before the empty id, so a head master is given the unrestricted filter even without
    // an id.
    if (caller.Role == domain::kRoleHeadMaster) return dto::QueryCompetence{};
    // Callers must treat nullopt as "no records" and not replace it with a default filter, which
    // would list everything.
    if (caller.Id.empty()) return std::nullopt;
    return dto::QueryCompetence{caller.Id};
  }

  std::shared_ptr<domain::CompetenceRepository> repo_;
  container::Repository all_;  // the import also opens a transaction
};

}  // namespace

std::shared_ptr<domain::CompetenceService> NewCompetenceService(const container::Repository& repo) {
  // The service keeps its own copy of the repository record, so repo need not outlive this call.
  return std::make_shared<competenceService>(repo);
}

}  // namespace cbt::service
