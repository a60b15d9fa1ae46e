#pragma once
// Inserts under a "one row per X" unique key: the rows the key refuses are skipped, and the rows
// that went in are read back, so that a caller can name the ones another request added first.
//
// Every insert under a key sends its rows sorted by that key. A multi-row insert takes each key in
// turn, and a key that another transaction holds uncommitted makes it wait there while it keeps
// the keys it took before; two inserts of overlapping rows in opposite orders (two administrators
// adding the same participants) would each hold a key the other waits for, and PostgreSQL ends
// one of them as a deadlock. In one shared order the later of the two waits at the first key they
// share and then goes on: they queue.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "component/db.hpp"
#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"
#include "util/types.hpp"

namespace cbt::repository {

// One member of a key as it sorts: a nullable one by whether it is set, then by its value (rows
// without a value take no key of a partial index and go first, all together).
template <class V>
const V& key_part(const V& v) {
  return v;
}
template <class V>
std::tuple<bool, const V&> key_part(const Null<V>& v) {
  return {v.valid, v.value};
}

// The unique key of one table over the records `T`, as the members that make it up, in the key's
// column order (e.g. UniqueKey<SesiSchedule, &SesiSchedule::JadwalId, &SesiSchedule::StudentId>).
template <fields::Record T, auto... Members>
struct UniqueKey {
  std::string_view table;

  // The rows by key; of the rows of one key the newest first (created_at, then id, both
  // descending; no time counts as oldest), so that under ON CONFLICT DO NOTHING the newest row of
  // a key is the one that stays. The order of equal keys is kept for records without a time.
  static std::vector<T> ordered(std::vector<T> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const T& a, const T& b) {
      using Key = std::tuple<decltype(key_part(a.*Members))...>;
      const Key ka(key_part(a.*Members)...), kb(key_part(b.*Members)...);
      if (ka != kb) return ka < kb;
      if constexpr (requires { a.CreatedAt.valid; }) {
        const auto ta = std::make_tuple(a.CreatedAt.valid, a.CreatedAt.value.us, std::string_view(a.Id));
        const auto tb = std::make_tuple(b.CreatedAt.valid, b.CreatedAt.value.us, std::string_view(b.Id));
        return ta > tb;
      }
      return false;
    });
    return rows;
  }

  // The rows in key order under "ON CONFLICT DO NOTHING RETURNING <returning>", answering the rows
  // that went in (their returned columns). Several chunks land together: inside `tx` when one is
  // given, else in one transaction of their own.
  std::vector<T> insert_new(const component::Db& db, const Context& ctx, domain::Tx* tx, const std::vector<T>& rows,
                            std::string_view returning) const {
    std::vector<T> out;
    if (rows.empty()) return out;
    component::Insert ins(table);
    ins.records(ordered(rows)).suffix("ON CONFLICT DO NOTHING RETURNING " + std::string(returning));
    const auto stmts = ins.chunks();
    auto run = [&](const component::Runner& r) {
      for (const auto& s : stmts) {
        auto got = component::read_rows<T>(r.query(s));
        out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      }
    };
    if (tx) {
      run(db.on(*tx));
    } else if (stmts.size() == 1) {
      run(db.on(ctx));  // a statement on the pool, sent again after a conflict
    } else {
      // Database work alone: run again from the start when PostgreSQL ends it in a conflict.
      db.transact(ctx, [&](domain::Tx& own) {
        out.clear();
        run(db.on(own));
      });
    }
    return out;
  }

  // The rows in key order, skipping those the key refuses (`skip_taken`) or failing on them.
  void insert_all(const component::Runner& r, const std::vector<T>& rows, bool skip_taken) const {
    r.insert_records(table, ordered(rows), skip_taken ? "ON CONFLICT DO NOTHING" : "");
  }
};

}  // namespace cbt::repository
