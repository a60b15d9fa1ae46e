#pragma once
// Subjects (matpel): the rows of "matpels". Besides code and name a subject may name the majors and
// the religion it is meant for (subject fit of participants) and its correctors (the administrator
// accounts that hand correction offers the answers of its banks to).
#include <string>
#include <string_view>
#include <vector>

#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "dto/matpel_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/json.hpp"
#include "util/types.hpp"

namespace cbt::domain {

// The subject import's answer to a row that does not fit the workbook template.
inline const DomainError ErrMatpelImportTemplate{"ErrMatpelImportTemplate", "invalid format template"};

// The two lists are stored as compact JSON arrays of id texts (["a","b"]), in the order given,
// repeats kept; an empty list is stored as NULL, never as [].
struct Matpel {
  std::string Id;  // random UUID v4, made at creation
  std::string KodeMapel;  // not unique
  NullString JurusanId;   // JSON array of major ids
  NullString AgamaId;     // one religion id
  NullString Correctors;  // JSON array of administrator account ids
  NullString Nama;        // written non-NULL, also when empty
  NullTime CreatedAt;
  NullTime UpdatedAt;  // never set by the subject routes
};
CBT_RECORD(Matpel,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(KodeMapel, "kode_mapel", ""),
  CBT_FIELD(JurusanId, "jurusan_id", ""),
  CBT_FIELD(AgamaId, "agama_id", ""),
  CBT_FIELD(Correctors, "correctors", ""),
  CBT_FIELD(Nama, "nama", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// A stored id list read back: the elements of a JSON array of texts; anything else (NULL, not
// JSON, not an array of texts) is an empty list.
inline std::vector<std::string> ParseIdList(const NullString& stored) {
  std::vector<std::string> out;
  if (!stored.valid) return out;
  auto v = json::parse(stored.value);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return {};
    const auto& s = e.get_string();
    out.push_back(json::sanitize_utf8(std::string_view(s.data(), s.size())));
  }
  return out;
}
// The stored form of an id list: NULL when empty, else the compact JSON array.
inline NullString StoreIdList(const std::vector<std::string>& ids) {
  if (ids.empty()) return NullString::none();
  return NullString(json::to_json(ids));
}

// A lookup of one row gives a zero record (empty Id) when there is none; failures are thrown as the
// database reports them and nothing is logged here. A list lookup with an empty list matches
// nothing.
class MatpelRepository {
 public:
  virtual ~MatpelRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // False when no row has the id.
  virtual bool DeleteById(const Context& ctx, const std::string& id) = 0;
  // Every subject, by name ascending.
  virtual std::vector<Matpel> Find(const Context& ctx) = 0;
  virtual Matpel FindById(const Context& ctx, const std::string& id) = 0;
  // The subjects whose id is in the list, in no fixed order; unknown ids are simply absent.
  virtual std::vector<Matpel> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void Save(const Context& ctx, const Matpel& matpel) = 0;
  // All rows or none: one statement, or chunks of one transaction when the rows exceed what one
  // statement can carry.
  virtual void SaveAll(const Context& ctx, const std::vector<Matpel>& rows) = 0;
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Matpel>& rows) = 0;
  // The columns the subject form edits (code, name, majors, religion, correctors) from the record,
  // by its id; the times stay. False when no row has the id.
  virtual bool UpdateDetails(const Context& ctx, const Matpel& matpel) = 0;
};

// Failures are thrown: ErrDataNotFound for an id that names no subject, ErrMatpelImportTemplate for
// a workbook row that does not fit, util::xlsx::Error for a file that is not a readable workbook,
// domain::Failure otherwise.
class MatpelService {
 public:
  virtual ~MatpelService() = default;
  // Ids joined by ","; stops at the first id that names no subject, keeping the deletions before it.
  virtual void Delete(const Context& ctx, const std::string& ids) = 0;
  virtual std::vector<dto::MatpelData> Index(const Context& ctx) = 0;
  virtual std::vector<dto::MatpelShort> Select(const Context& ctx) = 0;
  virtual void Store(const Context& ctx, const dto::MatpelReq& req) = 0;
  // Imports the subjects of a saved workbook: all rows or none.
  virtual void StoreFromExcel(const Context& ctx, const std::string& path) = 0;
  // req.Id names the subject.
  virtual void Update(const Context& ctx, const dto::MatpelReq& req) = 0;
};

}  // namespace cbt::domain
