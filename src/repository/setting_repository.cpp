#include "repository/setting_repository.hpp"

namespace cbt::repository {

namespace {

using namespace component;
using domain::Setting;

class settingRepository : public domain::SettingRepository {
 public:
  explicit settingRepository(Db db) : db_(std::move(db)) {}

  std::vector<Setting> Find(const Context& ctx) override {
    return db_.on(ctx).list<Setting>(Select(columns<Setting>()).from("settings"));
  }

  Setting FindByCode(const Context& ctx, const std::string& code) override {
    Setting s;
    db_.on(ctx).first(Select(columns<Setting>()).from("settings").where("code = ?", code).limit(1), s);
    return s;
  }

  std::vector<Setting> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) override {
    return db_.on(ctx).list<Setting>(Select(columns<Setting>()).from("settings").where_in("code", codes));
  }

  bool Update(const Context& ctx, const Setting& setting) override {
    return db_.on(ctx).exec(
               component::Update("settings").set("value", setting.Value).where("code = ?", setting.Code)) > 0;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::SettingRepository> NewSettingRepository(component::Db db) {
  return std::make_shared<settingRepository>(std::move(db));
}

}  // namespace cbt::repository
