// The access-control services over in-memory repositories: the paths a real database rarely
// takes (failures, undecodable cache entries) and the cache entry's form.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "db/db_env.hpp"
#include "domain/access_token.hpp"
#include "domain/menu.hpp"
#include "domain/user.hpp"
#include "repository/cache_repository.hpp"
#include "service/auth_service.hpp"
#include "service/role_menu_service.hpp"
#include "service/user_service.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace {

using namespace cbt;

// Stands for a lost database connection. Having a type of its own, it lets a test see that a
// service passed on this very failure and did not replace it with another.
struct Broken : domain::Failure {
  Broken() : Failure("connection refused") {}
};

// Accounts in a map by id. A lookup that finds nobody returns an empty User, so callers recognise
// a miss by the empty Id and not by an exception.
class MemUsers : public domain::UserRepository {
 public:
  std::map<std::string, domain::User> rows;
  // Makes FindById throw, and with it FindByIdHoldingToken and the token store's SaveIfPassword,
  // which both go through it. The other methods ignore it.
  bool fail = false;
  // Accounts cannot see the token rows, so the fixture supplies this test. Left unset,
  // FindByIdHoldingToken finds nobody.
  std::function<bool(const std::string& id, const std::string& hash)> holds;  // a token row of that account
  // The accounts are copied before the map is cleared, because the caller is given what was
  // removed.
  std::vector<domain::User> DeleteAllTx(const Context&, domain::Tx&) override {
    auto gone = all();
    rows.clear();
    return gone;
  }
  bool DeleteById(const Context&, const std::string& id) override { return rows.erase(id) > 0; }
  std::vector<domain::User> Find(const Context&) override { return all(); }
  domain::User FindByEmail(const Context&, const std::string& e) override {
    for (auto& [id, u] : rows)
      if (u.Email == e) return u;
    return {};
  }
  std::vector<domain::User> FindByEmails(const Context&, const std::vector<std::string>&) override { return {}; }
  domain::User FindById(const Context&, const std::string& id) override {
    if (fail) throw Broken();
    auto it = rows.find(id);
    return it == rows.end() ? domain::User{} : it->second;
  }
  // Reads the account first, so a failing store throws even when no token matches.
  domain::User FindByIdHoldingToken(const Context& c, const std::string& id, const std::string& hash) override {
    domain::User u = FindById(c, id);
    return holds && holds(id, hash) ? u : domain::User{};
  }
  std::vector<domain::User> FindByIds(const Context&, const std::vector<std::string>&) override { return {}; }
  void Save(const Context&, const domain::User& u) override { rows[u.Id] = u; }
  void SaveAll(const Context&, const std::vector<domain::User>& us) override {
    for (auto& u : us) rows[u.Id] = u;
  }
  void SaveAllTx(const Context& c, domain::Tx&, const std::vector<domain::User>& us) override { SaveAll(c, us); }
  // Name, email and change time are written in any case, password and role only when the edit asks
  // for them. The result is the role before the edit: going from EVAL to OPRA returns "EVAL", and
  // an unknown id returns nullopt.
  std::optional<std::string> UpdateDetails(const Context&, const domain::User& u, domain::UserEdit edit) override {
    auto it = rows.find(u.Id);
    if (it == rows.end()) return std::nullopt;
    std::string before = it->second.Role;
    it->second.Name = u.Name;
    it->second.Email = u.Email;
    it->second.UpdatedAt = u.UpdatedAt;
    if (edit.password) it->second.Password = u.Password;
    if (edit.role) it->second.Role = u.Role;
    return before;
  }
  std::vector<domain::User> all() {
    std::vector<domain::User> v;
    for (auto& [id, u] : rows) v.push_back(u);
    return v;
  }
};

class MemTokens : public domain::AccessTokenRepository {
 public:
  std::vector<domain::AccessToken> rows;
  // Breaks both lookups. The deletes by user start with FindByUserId and so fail too, while
  // DeleteByTokenTx and SaveIfPassword go on working.
  bool fail = false;
  // SaveIfPassword checks the account in this store, so it has to be set before a sign-in and be
  // the same store the service uses.
  std::shared_ptr<MemUsers> users;
  std::string DeleteByTokenTx(const Context&, domain::Tx&, const std::string& h) override {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->Token != h) continue;
      // The owner is copied out before the erase, which destroys the row that the iterator points
      // to.
      std::string owner = it->TokenableId;
      rows.erase(it);
      return owner;
    }
    return "";
  }
  std::vector<std::string> DeleteByUserIdTx(const Context& c, domain::Tx&, const std::string& id) override {
    std::vector<std::string> gone;
    // The digests are collected before the rows go, as the caller needs them to drop the cached
    // sessions. A broken store throws here, with no row removed yet.
    for (auto& t : FindByUserId(c, id)) gone.push_back(t.Token);
    std::erase_if(rows, [&](auto& t) { return t.TokenableId == id; });
    return gone;
  }
  std::vector<domain::AccessToken> DeleteByUserIdsTx(const Context& c, domain::Tx& tx,
                                                     const std::vector<std::string>& ids) override {
    std::vector<domain::AccessToken> gone;
    for (const auto& id : ids)
      for (auto& h : DeleteByUserIdTx(c, tx, id)) gone.push_back({"User", id, "", h, {}, {}});
    return gone;
  }
  domain::AccessToken FindByToken(const Context&, const std::string& h) override {
    if (fail) throw Broken();
    for (auto& t : rows)
      if (t.Token == h) return t;
    return {};
  }
  std::vector<domain::AccessToken> FindByUserId(const Context&, const std::string& id) override {
    if (fail) throw Broken();
    std::vector<domain::AccessToken> v;
    for (auto& t : rows)
      if (t.TokenableId == id) v.push_back(t);
    return v;
  }
  domain::User SaveIfPassword(const Context& c, domain::AccessToken& t, const std::string& hash) override {
    t.Type = domain::kTokenableType;
    t.Name = domain::kAccessTokenName;
    domain::User u = users->FindById(c, t.TokenableId);
    // The account must still exist and still hold the hash the sign-in verified. Otherwise an
    // empty User is returned and no row is written, which is how a deletion or a password change
    // in between is noticed.
    if (u.Id.empty() || u.Password != hash) return {};
    rows.push_back(t);
    return u;
  }
};

// Transactions of repositories in memory: nothing to commit or undo.
class MemDb : public domain::DbRepository {
  struct Nothing : domain::TxImpl {
    bool done = false;
    void commit() override { done = true; }
    // Nothing is undone, so a change made before a failure inside a transaction stays in the
    // memory stores.
    void rollback() noexcept override {}
    bool committed() const noexcept override { return done; }
  };

 public:
  domain::Tx Begin(const Context& ctx) override { return domain::Tx(std::make_unique<Nothing>(), ctx); }
  domain::Tx BeginSnapshot(const Context& ctx) override { return Begin(ctx); }
  domain::Tx BeginSingle(const Context& ctx) override { return Begin(ctx); }
  void Transact(const Context& ctx, const std::function<void(domain::Tx&)>& body) override {
    domain::Tx tx = Begin(ctx);
    // If the body throws, the commit is skipped and the exception goes on to the caller.
    body(tx);
    tx.Commit();
  }
};

class MemRoleMenus : public domain::RoleMenuRepository {
 public:
  std::vector<domain::RoleMenu> rows;
  std::string failRole;  // FindByRole of this role fails
  bool failSave = false;
  void DeleteAllTx(const Context&, domain::Tx&) override { rows.clear(); }
  std::vector<domain::RoleMenu> Find(const Context&) override { return rows; }
  std::vector<domain::RoleMenu> FindByRole(const Context&, const std::string& role) override {
    if (role == failRole) throw Broken();
    std::vector<domain::RoleMenu> v;
    for (auto& r : rows)
      if (r.Role == role) v.push_back(r);
    return v;
  }
  // All or nothing, as the transaction of the real one.
  void Replace(const Context&, const std::string& role, const std::vector<domain::RoleMenu>& rs) override {
    // Throws before the old rows are erased, so a failed replace leaves the role as it was.
    if (failSave) throw Broken();
    std::erase_if(rows, [&](auto& r) { return r.Role == role; });
    rows.insert(rows.end(), rs.begin(), rs.end());
  }
  // Only adds: a caller that wants to replace everything has to call DeleteAllTx first.
  void SaveAllTx(const Context&, domain::Tx&, const std::vector<domain::RoleMenu>& rs) override {
    rows.insert(rows.end(), rs.begin(), rs.end());
  }
};

class AuthServices : public ::testing::Test {
 protected:
  void SetUp() override {
    repository::BigCacheOptions o;
    // No background sweeping, so entries do not disappear on a timer of its own while a test looks
    // at them.
    o.sweeper = false;
    cache = repository::NewBigCache(std::chrono::seconds(60), o);
    tokens->users = users;
    // Captures a plain pointer on purpose. The token store already holds the users by shared
    // pointer, and a shared pointer back would keep both alive for ever.
    users->holds = [t = tokens.get()](const std::string& id, const std::string& hash) {
      return std::any_of(t->rows.begin(), t->rows.end(),
                         [&](auto& r) { return r.TokenableId == id && r.Token == hash; });
    };
    repo.UserRepository = users;
    repo.AccessTokenRepository = tokens;
    repo.RoleMenuRepository = roleMenus;
    repo.CacheGeneralRepository = cache;
    repo.DbRepository = std::make_shared<MemDb>();
    auth = service::NewAuthService(repo);
    accounts = service::NewUserService(repo);
    roles = service::NewRoleMenuService(repo);
    // The token check reads the permission map of the account's role, so the map has to be there
    // before anyone signs in.
    cache->Set("x-menu-EVAL", R"({"0010A":true})");
    account.Id = util::NewUUID();
    account.Name = "Ani";
    account.Email = "ani@x.test";
    // Cost 4 is the lowest bcrypt accepts, 16 rounds, which keeps the tests fast; it shows up as
    // "$2a$04$" in the hash.
    account.Password = util::HashPassword("pw", 4);
    account.Role = "EVAL";
    // In UTC this is 2024-03-07 02:05:03.12345. The fraction has to survive being written to the
    // cache and read back.
    account.CreatedAt = NullTime(Time{1709777103123450});
    users->rows[account.Id] = account;
  }
  // Returns the plain token; the token rows and the cache keys hold its digest, so tests hash it
  // before looking there.
  std::string sign_in() { return auth->Authenticate(ctx, {account.Email, "pw"}).Token; }

  Context ctx;
  std::shared_ptr<MemUsers> users = std::make_shared<MemUsers>();
  std::shared_ptr<MemTokens> tokens = std::make_shared<MemTokens>();
  std::shared_ptr<MemRoleMenus> roleMenus = std::make_shared<MemRoleMenus>();
  std::shared_ptr<repository::BigCache> cache;
  container::Repository repo;
  std::shared_ptr<domain::AuthService> auth;
  std::shared_ptr<domain::UserService> accounts;
  std::shared_ptr<domain::RoleMenuService> roles;
  domain::User account;
};

TEST_F(AuthServices, CachedAccountIsTheWholeRecordAndReadsBack) {
  const std::string token = sign_in();
  const std::string entry = cache->Get("x-user:" + util::GetHash(token));
  EXPECT_EQ(entry.rfind(R"({"Id":")" + account.Id + R"(","Name":"Ani","Email":"ani@x.test","Password":"$2a$04$)", 0),
            0u)
      << entry;
  // Compared only up to the month, as the day and hour written depend on the time zone.
  EXPECT_NE(entry.find(R"("Role":"EVAL","CreatedAt":{"Time":"2024-03-)"), std::string::npos) << entry;
  // A time that was never set is written as the first day of year 1 with Valid false, and must
  // come back as not set.
  EXPECT_NE(entry.find(R"("UpdatedAt":{"Time":"0001-01-01T00:00:00Z","Valid":false}})"), std::string::npos) << entry;
  domain::User back;
  ASSERT_TRUE(json::from_record_json(entry, back));
  EXPECT_EQ(back.CreatedAt, account.CreatedAt);
  EXPECT_FALSE(back.UpdatedAt.valid);

  tokens->fail = true;  // from here on only the cache can answer
  auto u = auth->ValidateToken(ctx, token);
  EXPECT_EQ(u.Id, account.Id);
  EXPECT_EQ(u.Role, "EVAL");
}

TEST_F(AuthServices, TokenCheckNeverThrowsAndRefusesWhatItCannotRead) {
  const std::string token = sign_in();
  cache->Set("x-user:" + util::GetHash(token), "{not json");
  // The token row and the account are both intact here, so an unreadable entry leads to a refusal
  // and not to a fresh read of the tables.
  EXPECT_EQ(auth->ValidateToken(ctx, token).Id, "");

  // With the entry gone the check has to go to the token rows, which now fail; the failure is
  // logged and answered as an empty account.
  cache->Delete("x-user:" + util::GetHash(token));
  tokens->fail = true;
  dbtest::LogCapture log;
  EXPECT_EQ(auth->ValidateToken(ctx, token).Id, "");
  EXPECT_NE(log.text().find("[ID:201221-1-507023]"), std::string::npos);
  tokens->fail = false;
  // The token row can be read again, so this time the account lookup is the step that fails.
  users->fail = true;
  EXPECT_EQ(auth->ValidateToken(ctx, token).Id, "");
  users->fail = false;
  cache->Set("x-menu-EVAL", "[1]");  // a map that does not decode
  EXPECT_EQ(auth->ValidateToken(ctx, token).Id, "");
  EXPECT_NE(log.text().find("[ID:201322-1-320023]"), std::string::npos);
}

TEST_F(AuthServices, PermissionCheckLooksOnlyAtTheKeys) {
  // The value false still grants the menu, since only the presence of the key counts.
  cache->Set("x-menu-X", R"({"0010A":false})");
  EXPECT_NO_THROW(auth->AuthorizationCheck(ctx, "X", "0010A"));
  // The second text does contain the key, but its value is not a boolean, so the whole map is
  // dropped and the permission with it.
  for (const char* undecodable : {"not a map", R"({"0010A":1})"}) {  // counts as an empty map
    cache->Set("x-menu-X", undecodable);
    EXPECT_THROW(auth->AuthorizationCheck(ctx, "X", "0010A"), domain::DomainError) << undecodable;
  }
  // A role with no map at all gives a different error from a role whose map lacks the menu.
  EXPECT_THROW(auth->AuthorizationCheck(ctx, "NONE", "0010A"), domain::EntryNotFound);
}

// The delete answers the failure of ending the sessions, never success. (These repositories have no
// transaction to undo the account's delete with; on the database both stay, a test of its own.)
TEST_F(AuthServices, DeleteFailsWhenTheSessionsCannotBeEnded) {
  sign_in();
  // Ending the account's sessions starts by finding its token rows, and this makes that lookup
  // throw.
  tokens->fail = true;
  EXPECT_THROW(accounts->Delete(ctx, account.Id), Broken);
  tokens->fail = false;
}

TEST_F(AuthServices, SignInRacingTheDeletionKeepsNoSession) {
  // The account disappears between the password check and the token's write: the write finds no
  // account holding the verified hash, so the sign-in is refused and leaves nothing behind.
  class Vanishing : public MemUsers {
   public:
    // Hands out a copy and removes the row, so the password check succeeds on the copy while the
    // later token write finds nobody.
    domain::User FindByEmail(const Context& c, const std::string& e) override {
      domain::User u = MemUsers::FindByEmail(c, e);
      rows.erase(u.Id);
      return u;
    }
  };
  auto v = std::make_shared<Vanishing>();
  v->rows = users->rows;
  // Both stores must share this object. With the old one the token write would still find the
  // account and the sign-in would succeed.
  tokens->users = v;
  repo.UserRepository = v;
  auto racing = service::NewAuthService(repo);
  EXPECT_THROW(racing->Authenticate(ctx, {account.Email, "pw"}), domain::DomainError);
  EXPECT_TRUE(tokens->rows.empty());
  EXPECT_EQ(cache->size(), 1u);  // only the permission map
}

TEST_F(AuthServices, InitGivesRolesWithoutRowsAnEmptyMapAndStopsAtAFailure) {
  cache->Delete("x-menu-EVAL");
  // Only EVIL has rows, so EVAL and OPRA show that Init also writes a map for a role without
  // permissions.
  roleMenus->rows = {{"EVIL", "0001A"}, {"EVIL", "0002A"}};
  roles->Init(ctx);
  EXPECT_EQ(cache->Get("x-menu-EVAL"), "{}");
  EXPECT_EQ(cache->Get("x-menu-EVIL"), R"({"0001A":true,"0002A":true})");
  EXPECT_EQ(cache->Get("x-menu-OPRA"), "{}");

  repository::BigCacheOptions o;
  o.sweeper = false;
  // An empty cache, so the maps of the first Init cannot be mistaken for those of the second.
  auto fresh = repository::NewBigCache(std::chrono::seconds(60), o);
  repo.CacheGeneralRepository = fresh;
  roleMenus->failRole = "EVIL";
  dbtest::LogCapture log;
  EXPECT_THROW(service::NewRoleMenuService(repo)->Init(ctx), Broken);
  EXPECT_NE(log.text().find("[ID:201321-1-400023]"), std::string::npos);
  // The maps are written role by role: EVAL is stored before EVIL fails, and OPRA, which follows,
  // is not.
  EXPECT_TRUE(fresh->Find("x-menu-EVAL").has_value());
  EXPECT_FALSE(fresh->Find("x-menu-OPRA").has_value());  // not reached
}

TEST_F(AuthServices, StoreFailingKeepsTheOldRowsAndMap) {
  roleMenus->rows = {{"EVAL", "0010A"}};
  roleMenus->failSave = true;
  dbtest::LogCapture log;
  // The rows are replaced before the cached map. The failure therefore stops the call before
  // "0010B" reaches the cache, and rows and map still agree.
  EXPECT_THROW(roles->Store(ctx, {"EVAL", {"0010B"}}), Broken);
  EXPECT_NE(log.text().find("[ID:201321-1-380023]"), std::string::npos);
  ASSERT_EQ(roleMenus->rows.size(), 1u);
  EXPECT_EQ(roleMenus->rows[0].Menu, "0010A");
  EXPECT_EQ(cache->Get("x-menu-EVAL"), R"({"0010A":true})");
}

TEST_F(AuthServices, IndexGroupsRowsByRoleInTheirOrder) {
  // The last EVAL row comes after the EVIL one and repeats a menu. It still joins the first group,
  // and the menus are neither sorted nor stripped of repeats.
  roleMenus->rows = {{"EVAL", "0010B"}, {"EVAL", "0010A"}, {"EVIL", "0001A"}, {"EVAL", "0010B"}};
  auto list = roles->Index(ctx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::to_json(list), R"([{"code":"EVAL","menus":["0010B","0010A","0010B"]},{"code":"EVIL","menus":["0001A"]}])");
}

}  // namespace
