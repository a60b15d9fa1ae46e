/*
 * Stores events in the events table. Finders share base() for the column list, and bulk saving and
 * clearing run on the caller's transaction. DeleteById and UpdateName hand back the number of
 * affected rows, so the caller can tell an unknown id by a result of 0.
 */
#include "repository/event_repository.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Event;

constexpr const char* kTable = "events";

class eventRepository final : public domain::EventRepository {
 public:
  explicit eventRepository(Db db) : db_(std::move(db)) {}

  void DeleteAllTx(const Context&, domain::Tx& tx) override { db_.on(tx).exec(Delete(kTable)); }

  std::int64_t DeleteById(const Context& ctx, const std::string& id) override {
    return db_.on(ctx).exec(Delete(kTable).where("id = ?", id));
  }

  std::vector<Event> Find(const Context& ctx) override {
    return db_.on(ctx).list<Event>(base().order_by("created_at DESC"));
  }

  Event FindById(const Context& ctx, const std::string& id) override {
    Event e;
    db_.on(ctx).first(base().where("id = ?", id).limit(1), e);
    return e;
  }

  // The result has no set order and leaves out unknown ids, so match rows by id rather than by
  // position.
  std::vector<Event> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return db_.on(ctx).list<Event>(base().where_in("id", ids));
  }

  void Save(const Context& ctx, const Event& e) override { db_.on(ctx).exec(Insert(kTable).record(e)); }

  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Event>& list) override {
    db_.on(tx).insert_records(kTable, list);
  }

  // Changes nothing but the name and updated_at; the caller supplies the time, which may be null.
  std::int64_t UpdateName(const Context& ctx, const std::string& id, const std::string& name,
                          const NullTime& updatedAt) override {
    return db_.on(ctx).exec(component::Update(kTable).set("name", name).set("updated_at", updatedAt).where("id = ?", id));
  }

 private:
  static Select base() {
    Select s(columns<Event>());
    s.from(kTable);
    return s;
  }
  Db db_;
};

}  // namespace

std::shared_ptr<domain::EventRepository> NewEventRepository(component::Db db) {
  return std::make_shared<eventRepository>(std::move(db));
}

}  // namespace cbt::repository
