#include "helper/setting_singleton_helper.hpp"

#include <mutex>

#include "util/hai/hai.hpp"

namespace cbt::helper {

namespace {

class settingSingletonHelper : public domain::SettingSingletonHelper {
 public:
  settingSingletonHelper(std::shared_ptr<domain::SettingRepository> settings,
                         std::shared_ptr<domain::CacheRepository> general)
      : settings_(std::move(settings)), general_(std::move(general)) {}

  std::string Get(const Context&, const std::string& code) override {
    try {
      return general_->Find(domain::kSettingCachePrefix + code).value_or(std::string());
    } catch (...) {
      return {};
    }
  }

  // Loads and reloads run one at a time, each reading the table after the change it follows
  // committed: of two changes committed close together, the reload that writes last read after
  // both, so the copy never ends on the older value.
  void Load(const Context& ctx) override {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<domain::Setting> rows;
    try {
      rows = settings_->Find(ctx);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:1712499768]", e.what());
      throw;
    }
    for (const auto& s : rows) put(s);
  }

  void Reload(const Context& ctx, const std::string& code) override { ReloadCodes(ctx, {code}); }

  void ReloadCodes(const Context& ctx, const std::vector<std::string>& codes) override {
    if (codes.empty()) return;
    std::lock_guard<std::mutex> l(mu_);
    std::vector<domain::Setting> rows;
    try {
      rows = settings_->FindByCodes(ctx, codes);
    } catch (const std::exception& e) {
      hai::Error(ctx, "[ID:1712499768]", e.what());
      throw;
    }
    for (const auto& s : rows) put(s);  // a code without a row keeps its entry as it was
  }

 private:
  void put(const domain::Setting& s) {
    try {
      general_->Set(domain::kSettingCachePrefix + s.Code, s.Value);
    } catch (...) {
      // a failing cache write is not reported
    }
  }

  std::shared_ptr<domain::SettingRepository> settings_;
  std::shared_ptr<domain::CacheRepository> general_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<domain::SettingSingletonHelper> NewSettingSingletonHelper(
    std::shared_ptr<domain::SettingRepository> settings, std::shared_ptr<domain::CacheRepository> general) {
  return std::make_shared<settingSingletonHelper>(std::move(settings), std::move(general));
}

std::shared_ptr<domain::SettingSingletonHelper> NewSettingSingletonHelper(const container::Repository& repo) {
  return NewSettingSingletonHelper(repo.SettingRepository, repo.CacheGeneralRepository);
}

}  // namespace cbt::helper
