/*
 * Serves application settings as code and value pairs, changes them, and checks a given secret
 * against the stored one. Packages and the secret check read the settings copy, while a lookup by
 * code goes to the repository. Both reading paths pass values through one conversion, which makes
 * URLs of images and puts the public address into HTML. A change writes the rows first and reloads
 * the copy afterwards, so packages follow a change only through that reload.
 */
#include "service/setting_service.hpp"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "domain/errors.hpp"
#include "domain/setting.hpp"
#include "domain/storage.hpp"
#include "reader/jobs/archive.hpp"
#include "util/banner.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/template.hpp"

namespace cbt::service {

std::string_view QorvVersion() { return util::kVersion; }

namespace {

constexpr std::array<std::string_view, 4> kDashboardCodes = {"INSTANT_NAME", "INSTANT_CITY", "INSTANT_LOGO_1712LGX",
                                                             "INSTANT_KOP_1712LGX"};
constexpr std::array<std::string_view, 8> kExamSiteCodes = {
    "INSTANT_NAME", "INSTANT_CITY", "INSTANT_LOGO_1712LGX", "EXAM_TEXT_WELCOME_PARSEDXX88",
    "EXAM_TEXT_FINISH_PARSEDXX88", "EXAM_THEME", "SECRET_QORV_LOGOUT_ACTIVE", "AUTO_BLOCK"};

constexpr std::string_view kFinishCode = "EXAM_TEXT_FINISH_PARSEDXX88";
constexpr std::string_view kDefaultFinishText =
    "<p>Ujian ini hanyalah salah satu dari banyak langkah yang akan kalian lalui. Dan <strong>hari ini</strong>, "
    "kalian membuktikan bahwa kalian mampu. Banggalah pada diri kalian sendiri!</p>";

bool is_image(std::string_view code) { return code.ends_with(domain::kSettingImageSuffix); }
bool is_html(std::string_view code) { return code.ends_with(domain::kSettingHTMLSuffix); }

class settingService : public domain::SettingService {
 public:
  settingService(const container::Repository& repo, const container::Helper& helper, const config::Config& cfg)
      : settings_(repo.SettingRepository),
        copy_(helper.SettingSingletonHelper),
        storage_(helper.StorageHelper),
        asset_url_(cfg.Server.ServerAssetURL),
        storagePath_(cfg.Storage.Path),
        socket_active_(cfg.Server.WebSocketActive),
        ai_active_(cfg.OpenAI.Active) {}

  std::vector<dto::SettingData> PackagedSetting(const Context& ctx, const std::string& packageCode) override {
    // Plain pointers let one loop walk two arrays of different sizes; the arrays are constants
    // with static lifetime, so the pointers stay valid. With the four items appended after the
    // loop, the dashboard package has 4 + 4 = 8 items and the exam package 8 + 4 = 12.
    const std::string_view* begin = nullptr;
    const std::string_view* end = nullptr;
    if (packageCode == domain::kPackageDashboardAdmin) {
      begin = kDashboardCodes.data();
      end = begin + kDashboardCodes.size();
    } else if (packageCode == domain::kPackageExamSite) {
      begin = kExamSiteCodes.data();
      end = begin + kExamSiteCodes.size();
    } else {
      throw domain::Failure("package setting not found");
    }
    std::vector<dto::SettingData> out;
    for (auto it = begin; it != end; ++it) {
      std::string code(*it);
      std::string value = served(code, copy_->Get(ctx, code));
      // The test can follow the conversion because served leaves an empty value empty. The default
      // is added as it stands and only here: Show gives an empty finish text back as empty.
      if (code == kFinishCode && value.empty()) value = kDefaultFinishText;
      out.push_back({std::move(code), std::move(value)});
    }
    // The two flags were copied from the configuration at construction, so a later change there
    // needs a new service to be seen.
    out.push_back({"SOCKET_ACTIVE", socket_active_ ? "Y" : "N"});
    out.push_back({"AI_ACTIVE", ai_active_ ? "Y" : "N"});
    out.push_back({"QORV_VERSION", std::string(QorvVersion())});
    out.push_back({"INSTANT_EDITABLE", "Y"});
    return out;
  }

  std::vector<dto::SettingData> Show(const Context& ctx, const std::vector<std::string>& codes) override {
    std::vector<domain::Setting> rows = hai::Logged(ctx, "[ID:201222-2-087023]", [&] {
      return settings_->FindByCodes(ctx, codes);
    });
    std::vector<dto::SettingData> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back({row.Code, served(row.Code, row.Value)});
    return out;
  }

  // The batch is done whole or not at all: every code is checked before the first image is stored
  // or row written, the rows are written in one transaction, and images stored for a batch that
  // is not written are removed again.
  void Update(const Context& ctx, const std::vector<dto::SettingData>& items) override {
    if (items.empty()) return;
    // One value per code, the later item winning as it would item by item.
    std::vector<domain::Setting> batch;
    // Maps each code to its position in batch. For the items A=1, B=2, A=3 the batch becomes A=3,
    // B=2, and codes holds two entries.
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& item : items) {
      auto [it, fresh] = at.emplace(item.Code, batch.size());
      if (fresh)
        batch.push_back({item.Code, item.Value});
      else
        batch[it->second].Value = item.Value;
    }
    std::vector<std::string> codes;
    codes.reserve(batch.size());
    for (const auto& s : batch) codes.push_back(s.Code);

    // Rows are provisioned outside the server: a code without one cannot be set, and says so
    // instead of answering a change that did not happen.
    const auto rows = hai::Logged(ctx, "[ID:201222-1-509023]", [&] { return settings_->FindByCodes(ctx, codes); });
    // Comparing counts is enough only because codes holds no duplicates; a repeated code would
    // make the numbers differ although its row exists.
    if (rows.size() != codes.size()) throw domain::ErrDataNotFound;

    // Declared before the loop so that it covers images already stored when a later image fails or
    // the write throws.
    reader::jobs::StoredFiles stored(storagePath_);
    for (auto& s : batch) {
      // An empty image value skips the storage and is written as empty, which clears the setting.
      // Otherwise Value changes from the base64 text to what the storage returned, the form that
      // served later hands to GetAssetURL.
      if (is_image(s.Code) && !s.Value.empty()) {
        s.Value = hai::Logged(ctx, "[ID:201223-1-029023]", [&] {
          return storage_->StoreBase64Image(ctx, domain::kSettingImageFolder, s.Value);
        });
        stored.Add(s.Value);
      } else if (is_html(s.Code)) {
        s.Value = util::WriteStoredHTML(s.Value, asset_url_);
      }
    }
    const bool written = hai::Logged(ctx, "[ID:201222-1-509023]", [&] { return settings_->UpdateAll(ctx, batch); });
    if (!written) throw domain::ErrDataNotFound;  // a row removed since the check
    // This belongs after the confirmed write and before the reload: from here on the rows refer to
    // the files, so an error while reloading must not remove them.
    stored.Release();
    hai::Logged(ctx, "[ID:1712502544]", [&] { copy_->ReloadCodes(ctx, codes); });
  }

  void ValidateSecret(const Context& ctx, const std::string& secret) override {
    std::string expected = copy_->Get(ctx, "SECRET_QORV_BROWSER");
    // An unset secret is refused first, since an empty input would otherwise equal it. The
    // constant-time comparison keeps the duration from showing how much of a guess was right.
    if (expected.empty() || !util::ConstantTimeEquals(expected, secret))
      throw domain::Failure("validating secret failed");
  }

 private:
  // The served form of a stored value: images as public URLs, HTML with the public address in
  // place of the placeholder; empty values stay empty.
  std::string served(std::string_view code, std::string value) const {
    if (value.empty()) return value;
    if (is_image(code)) return storage_->GetAssetURL(value);
    if (is_html(code)) return util::ReadStoredHTML(value, asset_url_);
    return value;
  }

  std::shared_ptr<domain::SettingRepository> settings_;
  std::shared_ptr<domain::SettingSingletonHelper> copy_;
  std::shared_ptr<domain::StorageHelper> storage_;
  std::string asset_url_;
  std::string storagePath_;
  bool socket_active_;
  bool ai_active_;
};

}  // namespace

std::shared_ptr<domain::SettingService> NewSettingService(const container::Repository& repo,
                                                          const container::Helper& helper,
                                                          const config::Config& cfg) {
  return std::make_shared<settingService>(repo, helper, cfg);
}

}  // namespace cbt::service
