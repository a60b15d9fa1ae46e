/*
 * Reads rows of the settings table by code or as a whole, and writes new values to a batch of them
 * in one transaction. Reads go straight through the handle bound to the caller's context. The
 * batch write locks its rows, checks that each code has one, and only then updates, so a batch is
 * applied whole or not at all. It never inserts a setting.
 */
#include "repository/setting_repository.hpp"

#include <algorithm>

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
    // The result of the lookup is not passed on: for an unknown code the caller gets this Setting
    // as constructed, with no error raised here.
    Setting s;
    db_.on(ctx).first(Select(columns<Setting>()).from("settings").where("code = ?", code).limit(1), s);
    return s;
  }

  std::vector<Setting> FindByCodes(const Context& ctx, const std::vector<std::string>& codes) override {
    return db_.on(ctx).list<Setting>(Select(columns<Setting>()).from("settings").where_in("code", codes));
  }

  bool UpdateAll(const Context& ctx, const std::vector<Setting>& settings) override {
    if (settings.empty()) return true;
    std::vector<const Setting*> sorted;
    sorted.reserve(settings.size());
    for (const auto& s : settings) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const Setting* a, const Setting* b) { return a->Code < b->Code; });
    std::vector<std::string> codes, values;
    codes.reserve(sorted.size());
    values.reserve(sorted.size());
    for (const auto* s : sorted) {
      // Codes and values are filled in the same pass, because unnest pairs the two arrays by
      // position.
      codes.push_back(s->Code);
      values.push_back(s->Value);
    }
    // Database work alone: the retrying runner.
    return db_.transact(ctx, [&](domain::Tx& tx) {
      // The rows are locked in code order first, so that two batches over the same codes queue
      // instead of deadlocking; a code without a row ends the batch before anything is written.
      const auto locked = db_.on(tx).query(Select({"code"})
                                               .from("settings")
                                               .where("code = ANY(?::text[])", pg_array(codes))
                                               .order_by("code")
                                               .suffix("FOR UPDATE"));
      // Each row comes back once, so with one row per code a batch naming a code twice stops here
      // too: two entries, one locked row.
      if (locked.size() != codes.size()) return false;
      db_.on(tx).exec(
          sql("UPDATE settings AS s SET value = u.value FROM unnest(?::text[], ?::text[]) AS u(code, value) "
              "WHERE s.code = u.code",
              pg_array(codes), pg_array(values)));
      return true;
    });
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::SettingRepository> NewSettingRepository(component::Db db) {
  return std::make_shared<settingRepository>(std::move(db));
}

}  // namespace cbt::repository
