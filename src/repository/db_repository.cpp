/*
 * Forwards transaction control to component::Db and keeps no state besides that handle, so the
 * rules for beginning and ending a transaction live there. The Tx returned or passed to body is
 * what the repositories' Tx methods take.
 */
#include "repository/db_repository.hpp"

namespace cbt::repository {

namespace {

class dbRepository : public domain::DbRepository {
 public:
  explicit dbRepository(component::Db db) : db_(std::move(db)) {}
  domain::Tx Begin(const Context& ctx) override { return db_.begin(ctx); }
  domain::Tx BeginSnapshot(const Context& ctx) override { return db_.begin_snapshot(ctx); }
  domain::Tx BeginSingle(const Context& ctx) override { return db_.begin_single(ctx); }
  void Transact(const Context& ctx, const std::function<void(domain::Tx&)>& body) override {
    db_.transact(ctx, body);
  }

 private:
  component::Db db_;
};

}  // namespace

std::shared_ptr<domain::DbRepository> NewDbRepository(component::Db db) {
  return std::make_shared<dbRepository>(std::move(db));
}

}  // namespace cbt::repository
