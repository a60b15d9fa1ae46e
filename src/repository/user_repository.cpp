/*
 * Reads and writes the users table through one handle. Methods taking a Context run on
 * db_.on(ctx), while the Tx variants run on the caller's transaction, so their effect stands or
 * falls with its commit. Both batch inserts share the e-mail key, and the details update also
 * reports the role it replaced.
 */
#include "repository/user_repository.hpp"

#include "repository/insert_new.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::User;

constexpr const char* kTable = "users";
constexpr UniqueKey<User, &User::Email> kEmailKey{kTable};

class userRepository final : public domain::UserRepository {
 public:
  explicit userRepository(Db db) : db_(std::move(db)) {}

  std::vector<User> DeleteAllTx(const Context&, domain::Tx& tx) override {
    // RETURNING gives each row as the delete removed it: one updated while the delete waited for
    // its lock comes back as that update left it.
    return db_.on(tx).list<User>(Delete(kTable).suffix("RETURNING *"));
  }

  bool DeleteById(const Context& ctx, const std::string& id) override {
    // False means no row had this id.
    return db_.on(ctx).exec(Delete(kTable).where("id = ?", id)) > 0;
  }

  std::vector<User> Find(const Context& ctx) override {
    return db_.on(ctx).list<User>(Select(columns<User>()).from(kTable).order_by("name ASC"));
  }

  User FindByEmail(const Context& ctx, const std::string& email) override {
    User u;
    db_.on(ctx).first(Select(columns<User>()).from(kTable).where("email = ?", email).limit(1), u);
    return u;
  }

  std::vector<User> FindByEmails(const Context& ctx, const std::vector<std::string>& emails) override {
    return db_.on(ctx).list<User>(Select(columns<User>()).from(kTable).where_in("email", emails));
  }

  User FindById(const Context& ctx, const std::string& id) override {
    User u;
    db_.on(ctx).first(Select(columns<User>()).from(kTable).where("id = ?", id).limit(1), u);
    return u;
  }

  User FindByIdHoldingToken(const Context& ctx, const std::string& id, const std::string& tokenHash) override {
    User u;
    // Account and token are checked in one statement, so no token removal can slip in between two
    // separate reads. The hash is compared as given: callers pass the digest, not the raw token.
    // The inner query's users.id refers to the outer row.
    db_.on(ctx).first(Select(columns<User>())
                          .from(kTable)
                          .where("id = ?", id)
                          .where("EXISTS (SELECT 1 FROM personal_access_tokens t WHERE t.token = ? AND "
                                 "t.tokenable_id = users.id)",
                                 tokenHash)
                          .limit(1),
                      u);
    return u;
  }

  std::vector<User> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    // No order is requested, so rows must be matched to the ids by their Id, not by position.
    return db_.on(ctx).list<User>(Select(columns<User>()).from(kTable).where_in("id", ids));
  }

  void Save(const Context& ctx, const User& user) override { db_.on(ctx).exec(Insert(kTable).record(user)); }

  // In e-mail order (the unique sign-in name), so that two imports of overlapping workbooks
  // queue at their first shared e-mail instead of deadlocking.
  void SaveAll(const Context& ctx, const std::vector<User>& users) override {
    kEmailKey.insert_all(db_.on(ctx), users, false);
  }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<User>& users) override {
    kEmailKey.insert_all(db_.on(tx), users, false);
  }

  std::optional<std::string> UpdateDetails(const Context& ctx, const User& user, domain::UserEdit edit) override {
    // Reads the role under a row lock before the update writes, so a concurrent edit cannot change
    // it between this read and the write.
    Select locked{"id", "role"};
    locked.from(kTable).where("id = ?", user.Id).suffix("FOR UPDATE");
    component::Update u("users AS u");
    u.set("name", user.Name).set("email", user.Email).set("updated_at", user.UpdatedAt);
    // Password and role are written only when their edit flag is set; otherwise the values in user
    // are ignored and the stored ones stay.
    if (edit.password) u.set("password", user.Password);
    if (edit.role) u.set("role", user.Role);
    // Joining the locked row as old keeps the earlier role visible: changing role A to B returns
    // A, where u.role would give B. An id without a row joins nothing, so nothing is updated and
    // no role comes back.
    u.from("? AS old", locked).where("u.id = old.id").suffix("RETURNING old.role");
    return db_.on(ctx).scalar<std::string>(u);
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::UserRepository> NewUserRepository(component::Db db) {
  return std::make_shared<userRepository>(std::move(db));
}

}  // namespace cbt::repository
