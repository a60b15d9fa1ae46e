/*
 * Stores and reads the rows of the jurusans table. Calls that take a Context run on that context's
 * connection, while the Tx variants run inside the caller's transaction and take effect only if it
 * commits. Reads map rows straight to domain objects, with no conversion on the way.
 */
#include "repository/jurusan_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Jurusan;

constexpr const char* kTable = "jurusans";

class jurusanRepository final : public domain::JurusanRepository {
 public:
  explicit jurusanRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  bool DeleteById(const Context& ctx, const std::string& id) override {
    // The affected-row count becomes the answer: false means that no row had this id.
    return db_.on(ctx).exec(Delete(kTable).where("id = ?", id)) > 0;
  }

  std::vector<Jurusan> Find(const Context& ctx) override {
    return db_.on(ctx).list<Jurusan>(Select(columns<Jurusan>()).from(kTable).order_by("nama ASC"));
  }

  // No order is requested, so callers must match rows by code and not by position in codes.
  std::vector<Jurusan> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) override {
    return db_.on(ctx).list<Jurusan>(Select(columns<Jurusan>()).from(kTable).where_in("kode", codes));
  }

  Jurusan FindById(const Context& ctx, const std::string& id) override {
    // The result of first is not passed on. An unknown id gives back the record as
    // default-constructed, which the caller has to recognise.
    Jurusan j;
    db_.on(ctx).first(Select(columns<Jurusan>()).from(kTable).where("id = ?", id).limit(1), j);
    return j;
  }

  std::vector<Jurusan> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Jurusan>(Select(columns<Jurusan>()).from(kTable).where_in("id", ids));
  }

  void Save(const Context& ctx, const Jurusan& j) override { db_.on(ctx).exec(Insert(kTable).record(j)); }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Jurusan>& rows) override {
    db_.on(tx).insert_records(kTable, rows);
  }

  // Just these two columns are written, so changes to other fields of j are not stored.
  bool UpdateDetails(const Context& ctx, const Jurusan& j) override {
    return db_.on(ctx).exec(component::Update(kTable).set_only(j, {"kode", "nama"}).where("id = ?", j.Id)) > 0;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::JurusanRepository> NewJurusanRepository(component::Db db) {
  return std::make_shared<jurusanRepository>(std::move(db));
}

}  // namespace cbt::repository
