/*
 * Reads the agamas table through the shared query builder, with one select per call and no writes.
 */
#include "repository/agama_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Agama;

constexpr const char* kTable = "agamas";

class agamaRepository final : public domain::AgamaRepository {
 public:
  explicit agamaRepository(Db db) : db_(std::move(db)) {}

  // Sorted by nama in the database, so the order follows the collation of that column or database.
  std::vector<Agama> Find(const Context& ctx) override {
    return db_.on(ctx).list<Agama>(Select(columns<Agama>()).from(kTable).order_by("nama ASC"));
  }

  // Without an ORDER BY the rows may come in any order, and a code given twice does not repeat its
  // row; match results by kode, not by position.
  std::vector<Agama> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) override {
    return db_.on(ctx).list<Agama>(Select(columns<Agama>()).from(kTable).where_in("kode", codes));
  }

  Agama FindById(const Context& ctx, const std::string& id) override {
    Agama a;
    db_.on(ctx).first(Select(columns<Agama>()).from(kTable).where("id = ?", id).limit(1), a);
    return a;
  }

  // As with FindByCodes, the order of ids is not carried into the result.
  std::vector<Agama> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Agama>(Select(columns<Agama>()).from(kTable).where_in("id", ids));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::AgamaRepository> NewAgamaRepository(component::Db db) {
  return std::make_shared<agamaRepository>(std::move(db));
}

}  // namespace cbt::repository
