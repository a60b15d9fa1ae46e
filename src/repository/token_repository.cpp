/*
 * Runs one SQL statement per method on the handle bound to the caller's context, mostly against
 * the tokens table; the usage count reads siswa_ujians instead. Revoking only changes a row's
 * status, and the lookups do not filter on status, so they return revoked tokens too.
 */
#include "repository/token_repository.hpp"

#include "util/time.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Token;

constexpr const char* kTable = "tokens";

class tokenRepository final : public domain::TokenRepository {
 public:
  explicit tokenRepository(Db db) : db_(std::move(db)) {}

  Token FindById(const Context& ctx, const std::string& id) override {
    Token t;
    db_.on(ctx).first(Select(columns<Token>()).from(kTable).where("id = ?", id).limit(1), t);
    return t;
  }

  std::vector<Token> GetLast10(const Context& ctx) override {
    return db_.on(ctx).list<Token>(
        Select(columns<Token>()).from(kTable).order_by("created_at DESC NULLS LAST").limit(10));
  }

  Token GetToken(const Context& ctx) override {
    Token t;
    // NULLS LAST lets a token without expired_at win only when no dated one exists.
    db_.on(ctx).first(Select(columns<Token>()).from(kTable).order_by("expired_at DESC NULLS LAST").limit(1), t);
    return t;
  }

  std::vector<domain::TokenSummary0> GetTotalUse(const Context& ctx, const std::vector<std::string>& codes) override {
    // An empty list is answered without a query. A code with no rows forms no group: asked for A
    // and B with two rows for A, the result holds A with 2 and nothing for B.
    if (codes.empty()) return {};
    return db_.on(ctx).list<domain::TokenSummary0>(Select({"token", "COUNT(*) AS total"})
                                                       .from("siswa_ujians")
                                                       .where_in("token", codes)
                                                       .group_by("token"));
  }

  void InvalidateToken(const Context& ctx, std::int64_t beforeUs) override {
    // The comparison is strict, so a token expiring exactly at beforeUs keeps its status, as does
    // one whose expired_at is NULL.
    db_.on(ctx).exec(component::Update(kTable)
                         .set("status", domain::kTokenRevoked)
                         .set("updated_at", Time{timeutil::now_us()})
                         .where("expired_at < ?", Time{beforeUs}));
  }

  void Save(const Context& ctx, const Token& token) override { db_.on(ctx).exec(Insert(kTable).record(token)); }

  bool Revoke(const Context& ctx, const std::string& id, std::int64_t atUs) override {
    // The status is not part of the condition, so revoking the same id twice answers true both
    // times.
    return db_.on(ctx).exec(component::Update(kTable)
                                .set("status", domain::kTokenRevoked)
                                .set("updated_at", Time{atUs})
                                .where("id = ?", id)) > 0;
  }

 private:
  Db db_;
};

}  // namespace

std::shared_ptr<domain::TokenRepository> NewTokenRepository(component::Db db) {
  return std::make_shared<tokenRepository>(std::move(db));
}

}  // namespace cbt::repository
