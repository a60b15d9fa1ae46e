#pragma once
// The settings API: the two public settings packages, chosen codes straight from the table,
// updates (with image and HTML values), and the exam-client secret check.
#include <string>
#include <vector>

#include "dto/setting_data.hpp"
#include "util/context.hpp"

namespace cbt::domain {

// Package codes of the two web applications.
inline constexpr const char* kPackageDashboardAdmin = "vvFPPTu-dashboard-admin";
inline constexpr const char* kPackageExamSite = "or1F6hqi-exam-site";

// Code suffixes: a stored image (value = storage path under "qorv-setting") and stored HTML
// (value holds "{{.BaseURL}}" in place of the public address).
inline constexpr const char* kSettingImageSuffix = "_1712LGX";
inline constexpr const char* kSettingHTMLSuffix = "_PARSEDXX88";
inline constexpr const char* kSettingImageFolder = "qorv-setting";

class SettingService {
 public:
  virtual ~SettingService() = default;
  // The package's settings from the settings copy, then SOCKET_ACTIVE, AI_ACTIVE, QORV_VERSION and
  // INSTANT_EDITABLE. An unknown package code fails with "package setting not found".
  virtual std::vector<dto::SettingData> PackagedSetting(const Context& ctx, const std::string& packageCode) = 0;
  // The rows of the codes, read from the table; codes without a row do not appear.
  virtual std::vector<dto::SettingData> Show(const Context& ctx, const std::vector<std::string>& codes) = 0;
  // All items or none: every code is checked and every image stored before one transaction writes
  // the rows, then the copy of those codes is refreshed. A code without a row fails with
  // ErrDataNotFound; on any failure no row changes and no image of the batch stays stored.
  virtual void Update(const Context& ctx, const std::vector<dto::SettingData>& items) = 0;
  // No error when the secret equals the non-empty exam-client secret; else "validating secret failed".
  virtual void ValidateSecret(const Context& ctx, const std::string& secret) = 0;
};

}  // namespace cbt::domain
