/*
 * Builds and runs the SQL for the `prompts` and `tools` tables behind two domain interfaces.
 * Prompts are written and read as they stand, while a tool row passes through open() after the
 * query, which decrypts its text columns with the key given at construction. Both classes sit in
 * the unnamed namespace, so other code gets them from the two factories at the end, as shared
 * pointers to the interfaces.
 */
#include "repository/prompt_repository.hpp"

#include "util/crypto.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;

class promptRepository : public domain::PromptRepository {
 public:
  explicit promptRepository(Db db) : db_(std::move(db)) {}

  void Save(const Context& ctx, const domain::Prompt& p) override {
    db_.on(ctx).exec(Insert("prompts").record(p));
  }

  // Sends the whole list as one INSERT, so the rows are stored together or not at all. An empty
  // list returns first, since an INSERT needs at least one row of values.
  void SaveAll(const Context& ctx, const std::vector<domain::Prompt>& rows) override {
    if (rows.empty()) return;
    db_.on(ctx).exec(Insert("prompts").records(rows));
  }

  std::vector<domain::Prompt> FindBySessionId(const Context& ctx, const std::string& sessionId) override {
    return db_.on(ctx).list<domain::Prompt>(
        Select(columns<domain::Prompt>()).from("prompts").where("session_id = ?", sessionId).order_by("id"));
  }

  std::vector<domain::Prompt> FindByUserId(const Context& ctx, const std::string& userId,
                                           const std::string& locationId) override {
    return db_.on(ctx).list<domain::Prompt>(Select(columns<domain::Prompt>())
                                                .from("prompts")
                                                .where("user_id = ?", userId)
                                                .where("location_id = ?", locationId)
                                                .order_by("id"));
  }

  // Sets no order, unlike the two finders above, so a caller that needs the rows by id has to sort
  // them.
  std::vector<domain::Prompt> FindByUserIdAndSessionId(const Context& ctx, const std::string& userId,
                                                       const std::string& sessionId) override {
    return db_.on(ctx).list<domain::Prompt>(Select(columns<domain::Prompt>())
                                                .from("prompts")
                                                .where("user_id = ?", userId)
                                                .where("session_id = ?", sessionId));
  }

 private:
  Db db_;
};

class toolRepository : public domain::ToolRepository {
 public:
  toolRepository(Db db, std::string key) : db_(std::move(db)), key_(std::move(key)) {}

  std::vector<domain::Tool> FindByLocation(const Context& ctx, const std::string& location) override {
    auto rows = db_.on(ctx).list<domain::Tool>(
        Select(columns<domain::Tool>()).from("tools").where("location = ?", location).order_by("id"));
    // By reference, so the decrypted texts replace the sealed ones in the rows returned.
    for (auto& t : rows) open(t);
    return rows;
  }

  // When several tools share the name, the one with the lowest id is taken. Without a match open()
  // is skipped and the default-constructed Tool goes back, so the caller has to check its fields
  // to notice a miss.
  domain::Tool FindByName(const Context& ctx, const std::string& name) override {
    domain::Tool t;
    if (db_.on(ctx).first(
            Select(columns<domain::Tool>()).from("tools").where("name = ?", name).order_by("id").limit(1), t))
      open(t);
    return t;
  }

 private:
  // A text that is not a ciphertext of this key reads as stored.
  void open(domain::Tool& t) const {
    auto text = [&](const std::string& s) { return util::DecryptDB(s, key_).text; };
    // Parameters is a plain string and is opened unconditionally. The three columns below can be
    // null, and a null one is passed over so that it stays null.
    t.Parameters = text(t.Parameters);
    for (NullString* n : {&t.Description, &t.Required, &t.Script})
      if (n->valid) n->value = text(n->value);
  }

  Db db_;
  std::string key_;
};

}  // namespace

std::shared_ptr<domain::PromptRepository> NewPromptRepository(component::Db db) {
  return std::make_shared<promptRepository>(std::move(db));
}

std::shared_ptr<domain::ToolRepository> NewToolRepository(component::Db db, std::string textKey) {
  return std::make_shared<toolRepository>(std::move(db), std::move(textKey));
}

}  // namespace cbt::repository
