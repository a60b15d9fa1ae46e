/*
 * Reads the feature_infos table as a list of InfoFeature records, without filter or order, so
 * callers must not count on the sequence of the rows. It offers no write.
 */
#include "repository/info_feature_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;

class infoFeatureRepository : public domain::InfoFeatureRepository {
 public:
  explicit infoFeatureRepository(Db db) : db_(std::move(db)) {}

  std::vector<domain::InfoFeature> FindAll(const Context& ctx) override {
    return db_.on(ctx).list<domain::InfoFeature>(Select(columns<domain::InfoFeature>()).from("feature_infos"));
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::InfoFeatureRepository> NewInfoFeatureRepository(component::Db db) {
  return std::make_shared<infoFeatureRepository>(std::move(db));
}

}  // namespace cbt::repository
