#pragma once
// Inserts under a "one row per X" unique key: the rows the key refuses are skipped, and the rows
// that went in are read back, so that a caller can name the ones another request added first.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include "component/db.hpp"
#include "domain/db.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::repository {

// Runs `ins`, which carries "ON CONFLICT DO NOTHING RETURNING …", and answers the rows it
// returned. Several chunks land together: inside `tx` when one is given, else in one transaction
// of their own.
template <fields::Record T>
std::vector<T> insert_returning(const component::Db& db, const Context& ctx, domain::Tx* tx,
                                const component::Insert& ins) {
  std::vector<T> out;
  if (ins.row_count() == 0) return out;
  const auto stmts = ins.chunks();
  auto run = [&](const component::Runner& r) {
    for (const auto& s : stmts) {
      auto rows = component::read_rows<T>(r.query(s));
      out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  };
  if (tx) {
    run(db.on(*tx));
  } else if (stmts.size() == 1) {
    run(db.on(ctx));
  } else {
    domain::Tx own = db.begin(ctx);
    run(db.on(own));
    own.Commit();
  }
  return out;
}

// The rows newest first (created_at, then id, both descending; no time counts as oldest): put in
// that order under ON CONFLICT DO NOTHING, the newest row of a key is the one that stays.
template <class T>
std::vector<T> newest_first(std::vector<T> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const T& a, const T& b) {
    const auto ka = std::make_tuple(a.CreatedAt.valid, a.CreatedAt.value.us, std::string_view(a.Id));
    const auto kb = std::make_tuple(b.CreatedAt.valid, b.CreatedAt.value.us, std::string_view(b.Id));
    return ka > kb;
  });
  return rows;
}

}  // namespace cbt::repository
