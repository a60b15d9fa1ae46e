/*
 * Builds a map from feature code to asset URL: each request reads all rows through the repository,
 * then has the storage helper turn each row's content into a URL. Nothing is kept between calls.
 */
#include "service/info_feature_service.hpp"

#include "domain/storage.hpp"
#include "util/hai/hai.hpp"

namespace cbt::service {
namespace {

class infoFeatureService : public domain::InfoFeatureService {
 public:
  infoFeatureService(const container::Repository& repo, const container::Helper& helper)
      : features_(repo.InfoFeatureRepository), storage_(helper.StorageHelper) {}

  std::map<std::string, std::string> Index(const Context& ctx) override {
    std::vector<domain::InfoFeature> rows = hai::Logged(ctx, "[ID:1709214183]", [&] {
      return features_->FindAll(ctx);
    });
    std::map<std::string, std::string> out;
    // Rows sharing a code collapse into one entry, the later row winning; the map orders the
    // result by code, not by row.
    for (const auto& r : rows) out[r.Code] = storage_->GetAssetURL(r.Content);
    return out;
  }

 private:
  // Shared ownership keeps both dependencies alive as long as the service.
  std::shared_ptr<domain::InfoFeatureRepository> features_;
  std::shared_ptr<domain::StorageHelper> storage_;
};

}  // namespace

std::shared_ptr<domain::InfoFeatureService> NewInfoFeatureService(const container::Repository& repo,
                                                                  const container::Helper& helper) {
  return std::make_shared<infoFeatureService>(repo, helper);
}

}  // namespace cbt::service
