#pragma once
// Competences, the blueprints of question banks: the rows of "competences" and their items in
// "competence_items". Each item names a question type, how many questions of it a paper takes,
// the points of a right and a wrong answer, the exam part and its place in the order of items.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "dto/competence_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct Competence {
  std::string Id;  // random UUID
  std::string Code;
  std::string Name;
  std::int64_t TotalPart = 0;  // exam parts of a bank that uses it
  std::string CreatedBy;       // the owning administrator
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Competence,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(TotalPart, "total_part", ""),
  CBT_FIELD(CreatedBy, "created_by", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

struct CompetenceItem {
  std::string Id;  // random UUID
  std::string CompetenceId;
  std::int64_t TipeSoal = 0;   // question type; 0 where an import found none
  std::int64_t TotalSoal = 0;  // questions of that type a paper takes for the item
  std::string Code;            // the document import finds items by it
  std::int64_t Point = 0;
  std::int64_t WrongPoint = 0;
  std::string Name;
  std::int64_t Part = 0;   // exam part of the item's questions
  std::int64_t Index = 0;  // position in lists and in drawing a paper
  NullString Description;
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(CompetenceItem,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(CompetenceId, "competence_id", ""),
  CBT_FIELD(TipeSoal, "tipe_soal", ""),
  CBT_FIELD(TotalSoal, "total_soal", ""),
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Point, "point", ""),
  CBT_FIELD(WrongPoint, "wrong_point", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Part, "part", ""),
  CBT_FIELD(Index, "index", ""),
  CBT_FIELD(Description, "description", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// One repository over both tables. Lookups of one row give a zero record (empty Id) when there is
// none; failures are thrown as the database reports them, and nothing is logged here. Lists of ids
// that are empty match nothing.
class CompetenceRepository {
 public:
  virtual ~CompetenceRepository() = default;
  // Every row of "competences" (the full restore; a transaction despite the name).
  virtual void DeleteAllCtx(const Context& ctx, Tx& tx) = 0;
  // False when no row had the id.
  virtual bool DeleteById(const Context& ctx, const std::string& id) = 0;
  // Every row of "competence_items" (the full restore; a transaction despite the name).
  virtual void DeleteItemAllCtx(const Context& ctx, Tx& tx) = 0;
  virtual bool DeleteItemById(const Context& ctx, const std::string& id) = 0;
  // Newest first; filtered by owner only when CreatedBy is not empty.
  virtual std::vector<Competence> Find(const Context& ctx, const dto::QueryCompetence& q) = 0;
  virtual Competence FindById(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<Competence> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The items of those competences, oldest first.
  virtual std::vector<CompetenceItem> FindItemByCompetence(const Context& ctx,
                                                           const std::vector<std::string>& competenceIds) = 0;
  virtual CompetenceItem FindItemById(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<CompetenceItem> FindItemByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Every item, newest first.
  virtual std::vector<CompetenceItem> FindItems(const Context& ctx) = 0;
  virtual void Save(const Context& ctx, const Competence& c) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Competence>& list) = 0;
  virtual void SaveItem(const Context& ctx, const CompetenceItem& item) = 0;
  virtual void SaveItemAllTx(const Context& ctx, Tx& tx, const std::vector<CompetenceItem>& list) = 0;
  virtual void SaveTx(const Context& ctx, Tx& tx, const Competence& c) = 0;
  // Code, name, total_part and updated_at of the competence `c.Id`, only when `c.CreatedBy` created
  // it; false when no such row (none with the id, or another owner's).
  virtual bool UpdateOwned(const Context& ctx, const Competence& c) = 0;
  // The item's own fields from the editor (type, counts, code, points, part, name, description and
  // updated_at); its competence, index and creation time stay. False when no item has the id.
  virtual bool UpdateItemContent(const Context& ctx, const CompetenceItem& item) = 0;
  // The listed items, locked until the transaction ends; locked in id order, so two transactions
  // locking overlapping lists cannot deadlock.
  virtual std::vector<CompetenceItem> FindItemByIdsForUpdateTx(const Context& ctx, Tx& tx,
                                                               const std::vector<std::string>& ids) = 0;
  // The competence, locked until the transaction ends (the zero record when there is none): the
  // items of one competence are added one at a time under it.
  virtual Competence FindByIdForUpdateTx(const Context& ctx, Tx& tx, const std::string& id) = 0;
  // The highest index among the competence's items; -1 when it has none.
  virtual std::int64_t HighestItemIndexTx(const Context& ctx, Tx& tx, const std::string& competenceId) = 0;
  virtual void SaveItemTx(const Context& ctx, Tx& tx, const CompetenceItem& item) = 0;
  // Only the item's index; false when no item has the id.
  virtual bool UpdateItemIndexTx(const Context& ctx, Tx& tx, const std::string& id, std::int64_t index) = 0;
};

// The caller is the request's administrator (request value "x-user"). Failures are thrown; the
// not-found case is ErrDataNotFound.
class CompetenceService {
 public:
  virtual ~CompetenceService() = default;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  // The caller's competences (every one for the head master) with their items by index.
  virtual std::vector<dto::CompetenceData> Index(const Context& ctx) = 0;
  // The same list with id, code and name only.
  virtual std::vector<dto::CompetenceData> Select(const Context& ctx) = 0;
  virtual dto::CompetenceData Show(const Context& ctx, const std::string& id) = 0;
  virtual void Store(const Context& ctx, const dto::CompetenceReq& req) = 0;
  // One competence and all its items from the workbook at `path`, in one transaction, owned by
  // the caller; a failure stores nothing.
  virtual void StoreFromExcel(const Context& ctx, const std::string& path) = 0;
  // Only the creator may change a competence.
  virtual void Update(const Context& ctx, const dto::CompetenceReq& req) = 0;
};

}  // namespace cbt::domain
