/*
 * Stores and reads exam participants, with passwords sealed in the table and clear in the objects
 * handed out. Inserts go through sealed, and lookups build on base, one and read, which open the
 * password again. Updates of a single row by id go through change, which locks the row and answers
 * the token digest it held before. Methods that end a session pass that digest to ends, which
 * needs the same transaction as the write.
 */
#include "repository/peserta_repository.hpp"

#include "repository/insert_new.hpp"
#include "repository/sessions.hpp"
#include "repository/soal_repository.hpp"
#include "util/crypto.hpp"

namespace cbt::repository {
namespace {

using namespace cbt::component;
using domain::Peserta;

constexpr const char* kTable = "pesertas";
constexpr UniqueKey<Peserta, &Peserta::NoUjian> kNumberKey{kTable};

// The order columns the administrators' list accepts, bare or after "pesertas.".
std::optional<std::string> sort_column(std::string_view requested) {
  constexpr std::string_view prefix = "pesertas.";
  // A name shorter than the prefix just compares unequal. "pesertas.nama" is cut to "nama", and a
  // bare "nama" passes through as it is.
  if (requested.substr(0, prefix.size()) == prefix) requested.remove_prefix(prefix.size());
  auto col = column_of<Peserta>(requested);
  // The request must equal the column name exactly. Anything else is refused, so no free text from
  // the request reaches ORDER BY.
  if (!col || *col != requested) return std::nullopt;
  // The table prefix keeps the column unambiguous when page_of joins other tables.
  return "pesertas." + std::string(*col);
}

// The statements below that delete, clear or replace api_token are the only writes of that
// column in the server, and each registers on its transaction the ending of the sessions it
// ended (sessions::EndAfterCommit): once the change has committed, the cache entry of the digest
// goes and the exam socket closes, so no caller can clear a token and leave the session running.
class pesertaRepository final : public domain::PesertaRepository {
 public:
  pesertaRepository(Db db, TextAtRest text, std::shared_ptr<domain::CacheRepository> cache)
      : db_(std::move(db)), text_(std::move(text)), cache_(std::move(cache)) {}

  std::vector<domain::PesertaToken> DeleteByIdsTx(const Context&, domain::Tx& tx,
                                                  const std::vector<std::string>& ids) override {
    // RETURNING fetches the digests in the delete itself, because they cannot be read once the
    // rows are gone.
    auto gone =
        tokens_of(db_.on(tx).query(component::Delete(kTable).where_in("id", ids).suffix("RETURNING id, api_token")));
    for (const auto& t : gone) ends(tx, t.Id, t.ApiToken);
    return gone;
  }

  void DeleteAllTx(const Context&, domain::Tx& tx) override {
    db_.on(tx).exec(component::Delete(kTable));
    // One ending with a cache prefix and no id covers all sessions, so the digests need not be
    // collected before the delete.
    sessions::Ending e;
    e.kind = sessions::Kind::Peserta;  // every participant
    e.cache_prefix = domain::kPesertaSessionPrefix;
    sessions::EndAfterCommit(tx, cache_, std::move(e));
  }

  // Each filled filter narrows the result further, and an empty one is left out. Columns carry the
  // table name because the joined tables may share column names.
  std::vector<Peserta> Find(const Context& ctx, const dto::QueryPeserta& q) override {
    Select s(columns<Peserta>(kTable));
    s.from(kTable);
    bool joined = false;
    if (!q.Id.empty()) s.where_in("pesertas.id", q.Id);
    if (!q.GroupId.empty()) {
      s.join("JOIN group_members ON group_members.student_id = pesertas.id");
      s.where_in("group_members.group_id", q.GroupId);
      joined = true;
    }
    if (!q.JurusanId.empty()) s.where_in("pesertas.jurusan_id", q.JurusanId);
    if (!q.AgamaId.empty()) s.where_in("pesertas.agama_id", q.AgamaId);
    if (!q.NoUjian.empty()) s.where("pesertas.no_ujian LIKE ? ESCAPE '\\'", like_contains(q.NoUjian));
    // The room filter applies here only together with an event. In page_of the room alone is
    // enough.
    if (!q.RoomId.empty() && !q.EventId.empty()) {
      s.join("JOIN room_members ON room_members.student_id = pesertas.id AND room_members.room_id = ? "
             "AND room_members.event_id = ?",
             q.RoomId, q.EventId);
      joined = true;
    }
    // A sesi of 0 or less, or a missing event, means no filter on the schedule.
    if (q.Sesi > 0 && !q.EventId.empty()) {
      s.join("JOIN sesi_schedules ON sesi_schedules.student_id = pesertas.id AND sesi_schedules.sesi = ?", q.Sesi);
      // Schedule rows know only their jadwal, so the event is reached through the subquery.
      s.where("sesi_schedules.jadwal_id IN (SELECT jadwals.id FROM jadwals WHERE jadwals.event_id = ?)", q.EventId);
      joined = true;
    }
    // A join can yield a participant more than once. Someone in two of the requested groups
    // matches two group_members rows and would be listed twice without DISTINCT.
    if (joined) s.distinct();
    s.order_by("pesertas.no_ujian ASC");
    return read(ctx, s);
  }

  // Takes the digest as stored in api_token, not the token it was made from. No match gives a
  // default Peserta.
  Peserta FindByApiToken(const Context& ctx, const std::string& digest) override {
    return one(ctx, base().where("api_token = ?", digest).limit(1));
  }

  Peserta FindById(const Context& ctx, const std::string& id) override {
    return one(ctx, base().where("id = ?", id).limit(1));
  }

  std::vector<Peserta> FindByIds(const Context& ctx, const std::vector<std::string>& ids) override {
    return read(ctx, base().where_in("id", ids));
  }

  Peserta FindByNoUjian(const Context& ctx, const std::string& noUjian) override {
    return one(ctx, base().where("no_ujian = ?", noUjian).limit(1));
  }

  Peserta FindByNoUjianAndPassword(const Context& ctx, const std::string& noUjian,
                                   const std::string& password) override {
    Peserta p;
    // The row is sought by number alone. The password is stored sealed, so it is compared here
    // after opening and not in SQL.
    if (!db_.on(ctx).first(base().where("no_ujian = ?", noUjian).limit(1), p)) return {};
    // Keep the sealed text before Password is overwritten with the clear one. SetApiTokenTx
    // compares this form with the row to notice a password changed since this check.
    p.StoredPassword = p.Password;
    p.Password = text_.open(p.StoredPassword);
    // A wrong password gives the same empty record as an unknown number, so the caller cannot tell
    // the two apart. The constant-time comparison does not reveal by its duration how much of the
    // password matched.
    if (!util::ConstantTimeEquals(p.Password, password)) return {};
    return p;
  }

  std::vector<Peserta> FindByNoUjians(const Context& ctx, const std::vector<std::string>& noUjians) override {
    return read(ctx, base().where_in("no_ujian", noUjians));
  }

  std::vector<Peserta> FindByTokenNotNull(const Context& ctx) override {
    return read(ctx, base().where("api_token IS NOT NULL"));
  }

  dto::Pagination<Peserta> Paginate(const Context& ctx, const dto::QueryPeserta& q) override {
    auto out = page_of(ctx, q, "count(*)");
    out.To += 1;
    return out;
  }

  // Counts participants and not join rows: someone in two of the filtered groups adds one to the
  // total.
  dto::Pagination<Peserta> PaginateDistinct(const Context& ctx, const dto::QueryPeserta& q) override {
    return page_of(ctx, q, "count(DISTINCT pesertas.id)");
  }

  void Save(const Context& ctx, const Peserta& p) override { db_.on(ctx).exec(Insert(kTable).record(sealed(p))); }

  // In exam-number order (the unique login name), so that two imports of overlapping workbooks
  // queue at their first shared number instead of deadlocking.
  void SaveAll(const Context& ctx, const std::vector<Peserta>& list) override {
    kNumberKey.insert_all(db_.on(ctx), sealed(list), false);
  }

  // Same path as SaveAll, but on the caller's transaction, so the rows vanish with it on a
  // rollback.
  void SaveAllTx(const Context&, domain::Tx& tx, const std::vector<Peserta>& list) override {
    kNumberKey.insert_all(db_.on(tx), sealed(list), false);
  }

  bool SetNullApiTokenTx(const Context&, domain::Tx& tx, const std::string& digest) override {
    // The digest is already known from the argument, so RETURNING needs to fetch only the owner's
    // id for ends.
    const auto owner = db_.on(tx).scalar<std::string>(
        component::Update(kTable).set("api_token", NullString{}).where("api_token = ?", digest).suffix("RETURNING id"));
    // No row holds this digest, for instance on a repeated sign-out, so there is no session to
    // end.
    if (!owner) return false;
    ends(tx, *owner, NullString(digest));
    return true;
  }

  std::vector<domain::PesertaToken> SetNullApiTokenByIdsTx(const Context&, domain::Tx& tx,
                                                           const std::vector<std::string>& ids) override {
    Select held{"id", "api_token"};
    // Rows without a token are left out, so the result lists only participants whose token was
    // really cleared.
    held.from(kTable).where_in("id", ids).where("api_token IS NOT NULL").suffix("FOR UPDATE");
    // RETURNING p.api_token would give the new NULL. The digest therefore comes from old, the
    // locked row as it was before the update.
    auto cleared = tokens_of(db_.on(tx).query(component::Update("pesertas AS p")
                                                  .set("api_token", NullString{})
                                                  .from("? AS old", held)
                                                  .where("p.id = old.id")
                                                  .suffix("RETURNING p.id, old.api_token")));
    for (const auto& t : cleared) ends(tx, t.Id, t.ApiToken);
    return cleared;
  }

  // The answer has two levels: nullopt means no row was written, while a NULL inside means the row
  // was written but held no token.
  std::optional<NullString> UpdateDetailsTx(const Context&, domain::Tx& tx, const Peserta& p,
                                            domain::PesertaEdit edit) override {
    component::Update u("pesertas AS p");
    u.set_only(p, {"sesi", "no_ujian", "agama_id", "jurusan_id", "nama", "status", "block_reason", "antiblock"});
    // The optional columns are written only when the edit asks for them. Otherwise the stored
    // value stays, whatever p carries in that field.
    if (edit.block) u.set("blocked_at", p.BlockedAt);
    if (edit.photo) u.set("ava", p.Ava);
    if (edit.password) u.set("password", text_.seal(p.Password));
    if (edit.ends_session()) u.set("api_token", NullString{});
    // Run before ends, because only change can tell which digest the row held.
    auto held = change(db_.on(tx), u, p.Id);
    if (held && edit.ends_session())
      ends(tx, p.Id, *held, edit.block ? std::optional<std::string>(p.BlockReason.value) : std::nullopt);
    return held;
  }

  // Leaves api_token alone, so no session ends and no caller transaction is needed. The digest is
  // still answered, as in the other updates.
  std::optional<NullString> UpdateAva(const Context& ctx, const std::string& id, const std::string& ava) override {
    component::Update u("pesertas AS p");
    u.set("ava", ava);
    return change(db_.on(ctx), u, id);
  }

  // With endSession false, status and reason change but the token stays and the participant
  // remains signed in.
  std::optional<NullString> UpdateBlockTx(const Context&, domain::Tx& tx, const std::string& id, std::int64_t status,
                                          const NullString& reason, const NullTime& blockedAt,
                                          bool endSession) override {
    component::Update u("pesertas AS p");
    u.set("status", status).set("block_reason", reason).set("blocked_at", blockedAt);
    if (endSession) u.set("api_token", NullString{});
    auto held = change(db_.on(tx), u, id);
    if (held && endSession) ends(tx, id, *held, reason.value);
    return held;
  }

  std::optional<NullString> UpdatePasswordTx(const Context&, domain::Tx& tx, const std::string& id,
                                             const std::string& password, const NullTime& updatedAt) override {
    component::Update u("pesertas AS p");
    // The token is cleared without a condition: whoever was signed in with the former password has
    // to sign in again.
    u.set("password", text_.seal(password)).set("updated_at", updatedAt).set("api_token", NullString{});
    auto held = change(db_.on(tx), u, id);
    if (held) ends(tx, id, *held);
    return held;
  }

  // Sets the token only if the locked row still meets all conditions, otherwise answers nullopt
  // and changes nothing. A racing second login waits for the row lock and then sees the first
  // one's token, so with whenSignedOut it is refused.
  std::optional<NullString> SetApiTokenTx(const Context&, domain::Tx& tx, const std::string& id,
                                          const std::string& digest, const std::string& storedPassword,
                                          bool whenSignedOut) override {
    component::Update u("pesertas AS p");
    u.set("api_token", digest);
    // Conditions may name old before it is joined, since change adds that part before the
    // statement runs.
    u.where("old.status = ?", domain::kPesertaActive);
    // The stored text, not the clear password: encryption makes every change of it a new text.
    u.where("old.password = ?", storedPassword);
    // NULL and an empty string both count as signed out.
    if (whenSignedOut) u.where("coalesce(old.api_token, '') = ''");
    // A first sign-in yields a written row with a NULL digest, so nothing is ended. An equal
    // digest is skipped too, as ending it would hit the session just set.
    auto replaced = change(db_.on(tx), u, id);
    // Another device's session, replaced by this one: its socket closes and its entry goes.
    if (replaced && replaced->valid && !replaced->value.empty() && replaced->value != digest) ends(tx, id, *replaced);
    return replaced;
  }

 private:
  // One page of distinct participants, counted by `counted` over the same filter; to is
  // offset + rows.
  dto::Pagination<Peserta> page_of(const Context& ctx, const dto::QueryPeserta& q, const char* counted) {
    Select page(columns<Peserta>(kTable));
    Select count;
    count.column(counted);
    page.from(kTable);
    count.from(kTable);
    bool joined = false;
    // Every filter goes to both statements through this helper. A filter added to only one would
    // make the total disagree with the rows.
    auto both = [&](auto&& apply) {
      apply(page);
      apply(count);
    };
    if (!q.NoUjian.empty())
      both([&](Select& s) { s.where("pesertas.no_ujian LIKE ? ESCAPE '\\'", like_contains(q.NoUjian)); });
    if (q.FilterLogin) both([](Select& s) { s.where("pesertas.api_token IS NOT NULL"); });
    if (!q.JurusanId.empty()) both([&](Select& s) { s.where_in("pesertas.jurusan_id", q.JurusanId); });
    if (!q.GroupId.empty()) {
      both([&](Select& s) {
        s.join("JOIN group_members ON group_members.student_id = pesertas.id");
        s.where_in("group_members.group_id", q.GroupId);
      });
      joined = true;
    }
    // Zero is a real status to filter by, so only a negative value means no filter.
    if (q.Status >= 0) both([&](Select& s) { s.where("pesertas.status = ?", q.Status); });
    if (!q.RoomId.empty()) {
      both([&](Select& s) {
        s.join("JOIN room_members ON room_members.student_id = pesertas.id AND room_members.room_id = ?", q.RoomId);
      });
      joined = true;
    }
    // Needed as in Find, because joins can repeat a participant. PostgreSQL then accepts only sort
    // columns that are in the select list, so any new sort has to be a selected column.
    if (joined) page.distinct();
    std::optional<std::string> sort;
    // The direction has to be exactly "asc" or "desc". Any other value, such as "ASC", or an
    // unknown column leaves sort empty and the list falls back to newest first.
    if (!q.SortBy.empty() && (q.SortDirection == "asc" || q.SortDirection == "desc")) sort = sort_column(q.SortBy);
    if (sort)
      page.order_by(*sort, q.SortDirection);
    else
      page.order_by("pesertas.created_at DESC");
    page.limit(q.PerPage).offset(q.offset());

    auto rows = read(ctx, page);
    const auto total = db_.on(ctx).scalar<std::int64_t>(count).value_or(0);
    return dto::Pagination<Peserta>::make(q, total, std::move(rows));
  }

  // One row's column-wise write (an Update of "pesertas AS p"; its own conditions, if any, on
  // "old"), joined to the row locked first so that the digest answered is the one it held right
  // before this write, a login committed meanwhile included. nullopt when no row was written.
  static std::optional<NullString> change(const component::Runner& on, component::Update& u, const std::string& id) {
    // status and password are selected for the conditions that SetApiTokenTx puts on old. Without
    // them here its statement would fail.
    Select locked{"id", "api_token", "status", "password"};
    locked.from(kTable).where("id = ?", id).suffix("FOR UPDATE");
    // Joining on the locked row means the update happens only if that row exists, and old still
    // shows its values from before the write.
    u.from("? AS old", locked).where("p.id = old.id").suffix("RETURNING old.api_token");
    const auto r = on.query(u);
    // Either the id is unknown or one of the caller's own conditions on old did not hold. The two
    // cases look the same to the caller.
    if (r.empty()) return std::nullopt;
    return component::field_as<NullString>(r[0][0]);
  }

  // The participant's session, whose digest the row held until this transaction's write, ends
  // everywhere once the write is stored.
  void ends(domain::Tx& tx, const std::string& id, const NullString& digest,
            std::optional<std::string> blockReason = std::nullopt) {
    sessions::Ending e;
    e.kind = sessions::Kind::Peserta;
    e.id = id;
    // Without a digest there is no cache entry to name, and a key made of the bare prefix would
    // belong to nobody. The ending is still registered by id.
    if (digest.valid && !digest.value.empty()) e.cache_keys.push_back(domain::kPesertaSessionPrefix + digest.value);
    // Stays nullopt when the session ends for another reason than a block, which keeps that case
    // distinct from a block with an empty reason.
    e.block_reason = std::move(blockReason);
    sessions::EndAfterCommit(tx, cache_, std::move(e));
  }

  // Reads by position, so each query passed in has to return the id first and api_token second.
  static std::vector<domain::PesertaToken> tokens_of(const component::Result& r) {
    std::vector<domain::PesertaToken> out;
    out.reserve(r.size());
    for (const auto& row : r)
      out.push_back({component::field_as<std::string>(row[0]), component::field_as<NullString>(row[1])});
    return out;
  }

  // Columns and conditions are unprefixed here, so this suits queries on the one table. Find and
  // page_of join others and build their own prefixed Select.
  static Select base() {
    Select s(columns<Peserta>());
    s.from(kTable);
    return s;
  }

  Peserta one(const Context& ctx, const Select& s) {
    Peserta p;
    // The password is opened only on a hit. On a miss the default Peserta goes back, and callers
    // have to check for it.
    if (db_.on(ctx).first(s, p)) p.Password = text_.open(p.Password);
    return p;
  }

  std::vector<Peserta> read(const Context& ctx, const Select& s) {
    auto rows = db_.on(ctx).list<Peserta>(s);
    // Opened in place, so every row that leaves here carries the clear password.
    for (auto& r : rows) r.Password = text_.open(r.Password);
    return rows;
  }

  // What an insert writes: the password sealed, and never a session token (only the login's
  // SetApiTokenTx makes one).
  Peserta sealed(const Peserta& p) const {
    // Works on a copy, so the caller's object keeps its clear password and its token.
    Peserta c = p;
    c.Password = text_.seal(p.Password);
    c.ApiToken = NullString{};
    return c;
  }

  std::vector<Peserta> sealed(const std::vector<Peserta>& list) const {
    std::vector<Peserta> out;
    out.reserve(list.size());
    for (const auto& p : list) out.push_back(sealed(p));
    return out;
  }

  Db db_;
  TextAtRest text_;
  // Handed on to sessions::EndAfterCommit. No method here reads or writes the cache itself.
  std::shared_ptr<domain::CacheRepository> cache_;
};

}  // namespace

std::shared_ptr<domain::PesertaRepository> NewPesertaRepository(component::Db db, const config::Config& cfg,
                                                                std::shared_ptr<domain::CacheRepository> cache) {
  // Sealing is switched on regardless of the Encrypt setting, which decides only for the answer
  // texts of questions in their own repository.
  return std::make_shared<pesertaRepository>(std::move(db), TextAtRest(true, cfg.Security.DbTextKey),
                                             std::move(cache));
}

}  // namespace cbt::repository
