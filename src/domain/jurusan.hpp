#pragma once
// Majors (jurusan): the study programmes into which a school divides its participants, the rows of
// "jurusans". Imports name a major by its code; everything else by its id.
#include <string>
#include <vector>

#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "dto/jurusan_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::domain {

struct Jurusan {
  std::string Id;    // random UUID v4, made at creation
  std::string Kode;  // not unique
  std::string Nama;
};
CBT_RECORD(Jurusan,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Kode, "kode", ""),
  CBT_FIELD(Nama, "nama", ""))

// A lookup of one row gives a zero record (empty Id) when there is none; failures are thrown as the
// database reports them and nothing is logged here. A list lookup with an empty list matches
// nothing.
class JurusanRepository {
 public:
  virtual ~JurusanRepository() = default;
  virtual void DeleteAllTx(const Context& ctx, Tx& tx) = 0;
  // False when no row has the id.
  virtual bool DeleteById(const Context& ctx, const std::string& id) = 0;
  // Every major, by name ascending.
  virtual std::vector<Jurusan> Find(const Context& ctx) = 0;
  // The majors whose code is in the list, in no fixed order.
  virtual std::vector<Jurusan> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) = 0;
  virtual Jurusan FindById(const Context& ctx, const std::string& id) = 0;
  // The majors whose id is in the list, in no fixed order; unknown ids are simply absent.
  virtual std::vector<Jurusan> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual void Save(const Context& ctx, const Jurusan& jurusan) = 0;
  // All rows at once, inside the transaction (the full restore).
  virtual void SaveAllTx(const Context& ctx, Tx& tx, const std::vector<Jurusan>& rows) = 0;
  // Code and name from the record, by its id, nothing else; false when no row has the id.
  virtual bool UpdateDetails(const Context& ctx, const Jurusan& jurusan) = 0;
};

// Failures are thrown: ErrDataNotFound for an id that names no major, domain::Failure otherwise.
class JurusanService {
 public:
  virtual ~JurusanService() = default;
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  virtual std::vector<dto::JurusanData> Select(const Context& ctx) = 0;
  virtual void Store(const Context& ctx, const dto::JurusanReq& req) = 0;
  // req.Id names the major.
  virtual void Update(const Context& ctx, const dto::JurusanReq& req) = 0;
};

}  // namespace cbt::domain
