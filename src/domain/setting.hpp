#pragma once
// Settings rows and the in-process copy of them that every reader uses.
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::domain {

// A row of "settings". Also the element of the client-type rule list held in BROWSER_ALLOW_TYPE
// (JSON keys "code"/"value", matched without regard to letter case by json::read).
struct Setting {
  std::string Code;
  std::string Value;
};
CBT_RECORD(Setting,
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Value, "value", ""))

class SettingRepository {
 public:
  virtual ~SettingRepository() = default;
  // Every row, no order.
  virtual std::vector<Setting> Find(const Context& ctx) = 0;
  // The first row of the code; a zero record (empty Code) when none matches.
  virtual Setting FindByCode(const Context& ctx, const std::string& code) = 0;
  // Rows whose code is in the list, no order (an empty list matches nothing).
  virtual std::vector<Setting> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) = 0;
  // Sets the value of each code (codes distinct) in one transaction; false when some code has no
  // row, and then nothing is written.
  virtual bool UpdateAll(const Context& ctx, const std::vector<Setting>& settings) = 0;
};

// The cache key prefix of the settings copy in the general cache.
inline constexpr const char* kSettingCachePrefix = "qorv-setting:";

class SettingSingletonHelper {
 public:
  virtual ~SettingSingletonHelper() = default;
  // The value from the settings copy; "" when the copy has no entry (the table is not consulted).
  virtual std::string Get(const Context& ctx, const std::string& code) = 0;
  // Copies every row into the general cache; throws (after logging) when the table is unreadable.
  virtual void Load(const Context& ctx) = 0;
  // Refreshes one code from the table; a code without a row leaves its entry as it was.
  virtual void Reload(const Context& ctx, const std::string& code) = 0;
  // The same for several codes; the settings copy itself reads them at once.
  virtual void ReloadCodes(const Context& ctx, const std::vector<std::string>& codes) {
    for (const auto& code : codes) Reload(ctx, code);
  }
};

}  // namespace cbt::domain
