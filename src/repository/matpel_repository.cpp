/*
 * Stores and reads the rows of the matpels table, mapping them directly to domain objects. Single
 * deletes and updates report whether a row was hit, while lookups by one id answer a default
 * record on a miss. The Tx variants join the caller's transaction, so their effect depends on its
 * commit.
 */
#include "repository/matpel_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Matpel;

constexpr const char* kTable = "matpels";

class matpelRepository final : public domain::MatpelRepository {
 public:
  explicit matpelRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  // False means that no row had this id, so a repeated delete is harmless and can be told from the
  // first.
  bool DeleteById(const Context& ctx, const std::string& id) override {
    return db_.on(ctx).exec(Delete(kTable).where("id = ?", id)) > 0;
  }

  std::vector<Matpel> Find(const Context& ctx) override {
    return db_.on(ctx).list<Matpel>(Select(columns<Matpel>()).from(kTable).order_by("nama ASC"));
  }

  Matpel FindById(const Context& ctx, const std::string& id) override {
    // Stays as default-constructed when no row matches, since the result of first is not passed
    // on.
    Matpel m;
    db_.on(ctx).first(Select(columns<Matpel>()).from(kTable).where("id = ?", id).limit(1), m);
    return m;
  }

  // No order is requested, so rows need not follow the order of ids.
  std::vector<Matpel> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Matpel>(Select(columns<Matpel>()).from(kTable).where_in("id", ids));
  }

  void Save(const Context& ctx, const Matpel& m) override { db_.on(ctx).exec(Insert(kTable).record(m)); }

  // Beyond the parameter limit the insert runs in chunks of one transaction of its own, so a
  // workbook is still stored whole or not at all.
  void SaveAll(const Context& ctx, const std::vector<Matpel>& rows) override {
    db_.on(ctx).insert_records(kTable, rows);
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Matpel>& rows) override {
    db_.on(tx).insert_records(kTable, rows);
  }

  // Writes just the listed columns. A new editable field has to be added to this list, or its
  // changes are silently left out.
  bool UpdateDetails(const Context& ctx, const Matpel& m) override {
    return db_.on(ctx).exec(component::Update(kTable)
                                .set_only(m, {"kode_mapel", "jurusan_id", "agama_id", "correctors", "nama"})
                                .where("id = ?", m.Id)) > 0;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::MatpelRepository> NewMatpelRepository(component::Db db) {
  return std::make_shared<matpelRepository>(std::move(db));
}

}  // namespace cbt::repository
