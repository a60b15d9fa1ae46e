#include "repository/media_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;

class mediaRepository : public domain::MediaRepository {
 public:
  explicit mediaRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete("medias")); }

  std::vector<domain::Media> Find(const Context& ctx) override {
    return db_.on(ctx).list<domain::Media>(Select(columns<domain::Media>()).from("medias"));
  }

  // Only directory rows: an owner id that happens to be a directory's id must never make a file
  // row pass for a folder. The oldest row wins should two uploads have raced to create one.
  domain::Media FindByParentId(const Context& ctx, const std::string& parentId) override {
    domain::Media m;
    db_.on(ctx).first(Select(columns<domain::Media>())
                          .from("medias")
                          .where("parent_id = ?", parentId)
                          .where("is_directory")
                          .order_by("created_at ASC NULLS LAST, id COLLATE \"C\"")
                          .limit(1),
                      m);
    return m;
  }

  std::vector<domain::Media> FindByParentIds(const Context& ctx, const std::vector<std::string>& parentIds) override {
    if (parentIds.empty()) return {};
    return db_.on(ctx).list<domain::Media>(
        Select(columns<domain::Media>()).from("medias").where_in("parent_id", parentIds));
  }

  void Save(const Context& ctx, const domain::Media& media) override {
    db_.on(ctx).exec(Insert("medias").record(media));
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<domain::Media>& medias) override {
    db_.on(tx).insert_records("medias", medias);
  }

  void SaveTx(const Context&, domain::Tx& tx, const domain::Media& media) override {
    db_.on(tx).exec(Insert("medias").record(media));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::MediaRepository> NewMediaRepository(component::Db db) {
  return std::make_shared<mediaRepository>(std::move(db));
}

}  // namespace cbt::repository
