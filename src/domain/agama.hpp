#pragma once
// Religions (agama): reference rows of "agamas", provisioned with the database and never written
// by the server. Imports name a religion by its code; everything else by its id.
#include <string>
#include <vector>

#include "dto/agama_dto.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::domain {

struct Agama {
  std::string Id;
  std::string Kode;
  std::string Nama;
  NullTime CreatedAt;
  NullTime UpdatedAt;
};
CBT_RECORD(Agama,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Kode, "kode", ""),
  CBT_FIELD(Nama, "nama", ""),
  CBT_FIELD(CreatedAt, "created_at", ""),
  CBT_FIELD(UpdatedAt, "updated_at", ""))

// A lookup of one row gives a zero record (empty Id) when there is none; failures are thrown as the
// database reports them and nothing is logged here. A list lookup with an empty list matches
// nothing.
class AgamaRepository {
 public:
  virtual ~AgamaRepository() = default;
  // Every religion, by name ascending.
  virtual std::vector<Agama> Find(const Context& ctx) = 0;
  // The religions whose code is in the list, in no fixed order.
  virtual std::vector<Agama> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) = 0;
  virtual Agama FindById(const Context& ctx, const std::string& id) = 0;
  // The religions whose id is in the list, in no fixed order; unknown ids are simply absent.
  virtual std::vector<Agama> FindByIds(const Context& ctx, const std::vector<std::string>& ids) = 0;
};

class AgamaService {
 public:
  virtual ~AgamaService() = default;
  virtual std::vector<dto::AgamaData> Select(const Context& ctx) = 0;
};

}  // namespace cbt::domain
