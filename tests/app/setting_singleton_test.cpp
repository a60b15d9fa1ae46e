// The settings repository and the settings copy over the general cache, against the real table.
#include <gtest/gtest.h>

#include "component/db.hpp"
#include "db/db_env.hpp"
#include "helper/setting_singleton_helper.hpp"
#include "repository/cache_repository.hpp"
#include "repository/setting_repository.hpp"

namespace cbt::helper {
namespace {

using domain::Setting;

// Checks two layers over the settings table: the repository, which reads and writes rows, and the
// helper, which answers from cache entries that Load and Reload fill from the repository. Each
// test gets a row of its own under a unique code, plus a new cache and helper, so a test starts
// with nothing loaded. A second group swaps in a repository that throws, to see what the helper
// logs, passes on and keeps.
class SettingsCopy : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_db_available()) GTEST_SKIP() << "no test database";
    db_ = component::Db(component::Pool::open(dbtest::pool_opts(2, 4)));
    code_ = dbtest::uniq("TEST_SETTING");
    db_.on(bg_).exec(component::Insert("settings").columns({"code", "value"}).values(code_, "one"));
    repo_ = repository::NewSettingRepository(db_);
    cache_ = repository::NewBigCache(std::chrono::seconds(31104000));
    helper_ = NewSettingSingletonHelper(repo_, cache_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skipped; db_ then has no pool and there is no row
    // to delete.
    if (!db_.pool()) return;
    // The prefix match also removes rows a test added under longer codes, such as code_ +
    // "_added".
    db_.on(bg_).exec(component::Delete("settings").where("code LIKE ?", code_ + "%"));
  }

  Context bg_ = Context::background();
  component::Db db_;
  std::string code_;
  std::shared_ptr<domain::SettingRepository> repo_;
  std::shared_ptr<domain::CacheRepository> cache_;
  std::shared_ptr<domain::SettingSingletonHelper> helper_;
};

TEST_F(SettingsCopy, RepositoryReadsAndUpdatesRows) {
  auto all = repo_->Find(bg_);
  EXPECT_GE(all.size(), 19u);  // the seeded catalogue and this test's row
  EXPECT_EQ(repo_->FindByCode(bg_, code_).Value, "one");
  EXPECT_EQ(repo_->FindByCode(bg_, code_ + "_absent").Code, "");  // zero record, no error
  auto some = repo_->FindByCodes(bg_, {code_, "AUTO_BLOCK", code_ + "_absent"});
  // Three codes are asked for and two come back: the absent one is left out, with no empty record
  // in its place.
  EXPECT_EQ(some.size(), 2u);
  EXPECT_TRUE(repo_->FindByCodes(bg_, {}).empty());
  EXPECT_TRUE(repo_->UpdateAll(bg_, {Setting{code_, "two"}}));
  EXPECT_EQ(repo_->FindByCode(bg_, code_).Value, "two");
  // a batch naming a code without a row writes none of its codes and inserts nothing
  EXPECT_FALSE(repo_->UpdateAll(bg_, {Setting{code_, "three"}, Setting{code_ + "_absent", "x"}}));
  EXPECT_EQ(repo_->FindByCode(bg_, code_).Value, "two");
  EXPECT_EQ(repo_->FindByCode(bg_, code_ + "_absent").Code, "");
  // An empty batch counts as success, unlike a batch with an unknown code.
  EXPECT_TRUE(repo_->UpdateAll(bg_, {}));
}

TEST_F(SettingsCopy, GetReadsTheCopyOnlyAndReloadRefreshesOneCode) {
  // The row is already in the table, so an empty answer shows that Get does not fall back to the
  // repository.
  EXPECT_EQ(helper_->Get(bg_, code_), "");  // before Load
  helper_->Load(bg_);
  EXPECT_EQ(helper_->Get(bg_, code_), "one");
  EXPECT_EQ(helper_->Get(bg_, "TOKEN_EXPIRED"), "900");
  EXPECT_EQ(helper_->Get(bg_, code_ + "_absent"), "");
  // Read past the helper, this fixes the cache key as the prefix followed by the code; the failure
  // test below fills its entry under the same key.
  EXPECT_EQ(cache_->Get("qorv-setting:" + code_), "one");

  // Changed or added in the table: invisible until that code is reloaded.
  ASSERT_TRUE(repo_->UpdateAll(bg_, {Setting{code_, "two"}}));
  std::string added = code_ + "_added";
  db_.on(bg_).exec(component::Insert("settings").columns({"code", "value"}).values(added, "new"));
  EXPECT_EQ(helper_->Get(bg_, code_), "one");
  EXPECT_EQ(helper_->Get(bg_, added), "");
  // Reload serves both cases: it replaces the entry of a changed row and creates one for a row
  // added since Load.
  helper_->Reload(bg_, code_);
  helper_->Reload(bg_, added);
  EXPECT_EQ(helper_->Get(bg_, code_), "two");
  EXPECT_EQ(helper_->Get(bg_, added), "new");

  // Reload of a code whose row is gone leaves the entry as it was.
  db_.on(bg_).exec(component::Delete("settings").where("code = ?", added));
  helper_->Reload(bg_, added);
  EXPECT_EQ(helper_->Get(bg_, added), "new");
}

// Its reads throw with two different messages: Find names the missing relation, the lookups by
// code say the connection was refused. The log can therefore show which kind of read failed.
class FailingRepo : public domain::SettingRepository {
 public:
  std::vector<Setting> Find(const Context&) override { throw domain::Failure("relation \"settings\" does not exist"); }
  Setting FindByCode(const Context&, const std::string&) override { throw domain::Failure("connection refused"); }
  std::vector<Setting> FindByCodes(const Context&, const std::vector<std::string>&) override {
    throw domain::Failure("connection refused");
  }
  bool UpdateAll(const Context&, const std::vector<Setting>&) override { return false; }
};

TEST(SettingsCopyFailures, UnreadableTableIsLoggedWithItsTagAndReturned) {
  auto cache = repository::NewBigCache(std::chrono::seconds(31104000));
  // The entry is set by hand because Load cannot fill the cache from a repository that throws.
  cache->Set("qorv-setting:AUTO_BLOCK", "Y");
  auto helper = NewSettingSingletonHelper(std::make_shared<FailingRepo>(), cache);
  auto ctx = Context::background();
  // The capture has to exist before the failing calls, or their log lines would be missed.
  dbtest::LogCapture cap;
  EXPECT_THROW(helper->Load(ctx), domain::Failure);
  EXPECT_THROW(helper->Reload(ctx, "AUTO_BLOCK"), domain::Failure);
  auto log = cap.text();
  EXPECT_NE(log.find("[ID:1712499768]"), std::string::npos) << log;
  // Find never uses this text, so finding it shows that the failed Reload was logged too, and not
  // just the failed Load.
  EXPECT_NE(log.find("connection refused"), std::string::npos) << log;
  EXPECT_EQ(helper->Get(ctx, "AUTO_BLOCK"), "Y");  // a failed Reload keeps the copy
}

}  // namespace
}  // namespace cbt::helper
