#pragma once
// Running statements, on the pool or inside a transaction, and mapping rows onto records.
//
//   class settingRepository : public domain::SettingRepository {
//     component::Db db_;
//    public:
//     explicit settingRepository(component::Db db) : db_(std::move(db)) {}
//     domain::Setting FindByCode(const Context& ctx, const std::string& code) override {
//       domain::Setting s;
//       db_.on(ctx).first(Select(columns<domain::Setting>()).from("settings").where("code = ?", code).limit(1), s);
//       return s;                                 // zero record when no row matched
//     }
//     void UpdateTx(const Context&, domain::Tx& tx, const domain::Setting& s) {
//       db_.on(tx).exec(Update("settings").set("value", s.Value).where("code = ?", s.Code));
//     }
//   };
//
// Deadlines: a statement is refused once the context's deadline has passed; a running one is
// cancelled by the server when the deadline passes (statement_timeout of the remaining time, which
// each statement of a transaction gets anew once it has fallen by more than a small step, so that
// a statement after a lock wait never gets the whole budget again). Both, and waiting for a
// connection past the deadline, throw domain::DeadlineExceeded. Other database failures throw
// DbError (a domain::Failure carrying the SQLSTATE).
//
// Conflicts: a transaction PostgreSQL ends to break a deadlock (40P01) or for a serialization
// failure (40001) stored nothing, and running it again can succeed. Db::transact does so for
// bodies of database work alone; a single statement on the pool and the pool's own multi-chunk
// inserts are retried the same way. One that still fails is a DbError whose text is generic (the
// database's own text, with its process ids and rows, stays in detail() for the log).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "component/codec.hpp"
#include "component/pool.hpp"
#include "component/result.hpp"
#include "component/sql.hpp"
#include "domain/db.hpp"
#include "domain/errors.hpp"
#include "util/fields.hpp"

namespace cbt::component {

// A failed statement: the database's message and its SQLSTATE ("23505" for a unique violation).
class DbError : public domain::Failure {
 public:
  DbError(const std::string& what, std::string sqlstate, std::string detail = {})
      : Failure(what), sqlstate_(std::move(sqlstate)), detail_(std::move(detail)) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  bool unique_violation() const noexcept { return sqlstate_ == "23505"; }
  // Deadlock or serialization failure: the transaction was rolled back whole and may run again.
  bool conflict() const noexcept { return sqlstate_ == "40P01" || sqlstate_ == "40001"; }
  // The database's own message where what() is kept generic (conflicts); else what() itself.
  std::string detail() const { return detail_.empty() ? std::string(what()) : detail_; }

 private:
  std::string sqlstate_;
  std::string detail_;
};

// Attempts in all of a body that PostgreSQL ends in a conflict (the first run included).
inline constexpr int kConflictAttempts = 3;

// Whether a conflict `e` on attempt `attempt` (counted from 1) is run again: a bounded number of
// times and only while the deadline has not passed. Logs the database's text either way.
bool retry_conflict(const Context& ctx, const DbError& e, int attempt);

// ---------------------------------------------------------------- row mapping

// Field indices of a record's columns in one result (-1: the result has no such column), so that a
// partial SELECT fills only what it read.
template <fields::Record T>
class RowMapper {
 public:
  explicit RowMapper(const Result& r) {
    std::unordered_map<std::string_view, int> by_name;
    for (std::size_t i = 0; i < r.columns(); ++i) by_name.emplace(r.column_name(i), static_cast<int>(i));
    fields::for_each<T>([&](const auto& f) {
      int idx = -1;
      if (!f.column.empty()) {
        auto it = by_name.find(f.column);
        if (it != by_name.end()) idx = it->second;
      }
      idx_.push_back(idx);
    });
  }
  void read(const Row& row, T& out) const {
    std::size_t n = 0;
    fields::for_each<T>([&](const auto& f) {
      int idx = idx_[n++];
      if (idx < 0) return;
      using M = typename std::decay_t<decltype(f)>::member_type;
      const auto fld = row[static_cast<std::size_t>(idx)];
      std::optional<std::string_view> text;
      if (!fld.is_null()) text = std::string_view(fld.c_str(), fld.size());
      Codec<M>::read(text, out.*(f.ptr));
    });
  }

 private:
  std::vector<int> idx_;
};

template <fields::Record T>
std::vector<T> read_rows(const Result& r) {
  RowMapper<T> m(r);
  std::vector<T> out;
  out.reserve(r.size());
  for (const auto& row : r) {
    T rec{};
    m.read(row, rec);
    out.push_back(std::move(rec));
  }
  return out;
}

// A field's value as V (NULL gives V's zero or nullopt for optional/Null types).
template <class V>
V field_as(const Field& f) {
  V v{};
  std::optional<std::string_view> text;
  if (!f.is_null()) text = std::string_view(f.c_str(), f.size());
  Codec<V>::read(text, v);
  return v;
}

// ---------------------------------------------------------------- running

class PgTx;

// Runs statements on one target: the pool with a context, or an open transaction.
class Runner {
 public:
  // All rows.
  Result query(const Stmt& s) const;
  // Affected rows.
  std::int64_t exec(const Stmt& s) const;

  template <fields::Record T>
  std::vector<T> list(const Stmt& s) const {
    return read_rows<T>(query(s));
  }
  // Fills `out` from the first row; false (out untouched) when there is none.
  template <fields::Record T>
  bool first(const Stmt& s, T& out) const {
    auto r = query(s);
    if (r.empty()) return false;
    RowMapper<T>(r).read(r[0], out);
    return true;
  }
  // The first column of the first row; nullopt when there is no row.
  template <class V>
  std::optional<V> scalar(const Stmt& s) const {
    auto r = query(s);
    if (r.empty() || r.columns() == 0) return std::nullopt;
    return field_as<V>(r[0][0]);
  }
  // Every row of the insert, split under the parameter limit. On the pool the chunks run in one
  // transaction of their own; on a transaction, inside it. Returns the rows inserted.
  std::int64_t insert_all(const Insert& ins) const;
  template <fields::Record T>
  std::int64_t insert_records(std::string_view table, const std::vector<T>& recs, std::string_view suffix = {}) const {
    if (recs.empty()) return 0;
    Insert ins(table);
    ins.records(recs);
    if (!suffix.empty()) ins.suffix(suffix);
    return insert_all(ins);
  }

 private:
  friend class Db;
  Runner(std::shared_ptr<Pool> pool, std::optional<Context> ctx, PgTx* tx)
      : pool_(std::move(pool)), ctx_(std::move(ctx)), tx_(tx) {}
  std::shared_ptr<Pool> pool_;
  std::optional<Context> ctx_;  // on the pool
  PgTx* tx_ = nullptr;          // inside a transaction
};

// Statements this thread has sent through any Runner, on the pool or in a transaction: tests
// measure with it how many statements one operation costs.
std::uint64_t statements_sent_by_this_thread() noexcept;

// The handle repositories hold (cheap to copy: shares the pool).
class Db {
 public:
  Db() = default;
  explicit Db(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // On the pool, bounded by the context's deadline; inside the transaction the context was bound to
  // (domain::WithinTx), if any.
  Runner on(const Context& ctx) const;
  // Inside the transaction; its statements are bounded by the context it was opened with.
  Runner on(domain::Tx& tx) const;
  // Opens a transaction (what DbRepository::Begin does).
  domain::Tx begin(const Context& ctx) const;
  // Opens a READ ONLY, REPEATABLE READ transaction (DbRepository::BeginSnapshot).
  domain::Tx begin_snapshot(const Context& ctx) const;
  // A transaction of one statement that commits on its own (DbRepository::BeginSingle): the
  // statement runs on the pool as any other, retried in a conflict, and nothing else is sent.
  domain::Tx begin_single(const Context& ctx) const;

  // The retrying transaction runner: runs body(tx) in a transaction of its own and commits it,
  // answering what the body answers. When PostgreSQL ends the transaction in a conflict (deadlock,
  // serialization failure; at the body's statements or at the commit) it runs the body again in a
  // new one, kConflictAttempts times in all and never past the context's deadline. Only for bodies
  // of database work alone: every statement they send goes through `tx`, and they write no file,
  // send no hub message and call nothing outside, since a rolled-back run must leave no trace;
  // what must follow the stored change is registered with tx.after_commit, which only the run
  // that commits carries out. A body that catches DbError itself lets conflicts through.
  //
  // The bodies that run here (DbRepository::Transact or this): the session adds and the
  // replacement of a schedule's sessions, the group member adds, the settings batch and the
  // replacement of a role's menus. The imports of participants and accounts are single inserts
  // (or the pool's own multi-chunk transaction), retried on the pool the same way. The first
  // sheet load does not retry its paper store: it draws new codes instead (a retry would meet the
  // codes the other paper took). Every other transaction opens its own with begin() and is not run
  // again: among them those whose work reaches outside the database (files, hub messages, outside
  // calls).
  template <class F>
  auto transact(const Context& ctx, F&& body) const -> std::invoke_result_t<F&, domain::Tx&> {
    using R = std::invoke_result_t<F&, domain::Tx&>;
    for (int attempt = 1;; ++attempt) {
      try {
        domain::Tx tx = begin(ctx);
        if constexpr (std::is_void_v<R>) {
          body(tx);
          tx.Commit();
          return;
        } else {
          R out = body(tx);
          tx.Commit();
          return out;
        }
      } catch (const DbError& e) {
        if (!e.conflict() || !retry_conflict(ctx, e, attempt)) throw;
      }
    }
  }

  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace cbt::component
