#pragma once
// The statement builder. Values are ALWAYS bound parameters ($1, $2, …), never written into the
// statement text. Texts given to the builder (table names, column lists, conditions, join clauses,
// ORDER BY expressions) are the repository's own constants; a column or direction chosen by a
// client goes through an allow-list first (pick, column_of<T>, sort_dir).
//
// In condition texts `?` marks a value, `??` is a literal question mark (jsonb operators), and
// `?` inside single-quoted literals is left alone. A value may itself be a Select (spliced in as a
// parenthesised sub-query with its own values) or an Expr (spliced in as it stands).
//
//   Stmt s = Select(columns<Soal>("s")).from("soals s")
//                .join("JOIN banksoals b ON b.id = s.banksoal_id")
//                .where("b.id = ?", bank_id)
//                .where("s.question ILIKE ? ESCAPE '\\'", like_contains(search))
//                .where_in("s.tipe_soal", types)                   // s.tipe_soal = ANY($3::bigint[])
//                .order_by(pick(req.sort, {"created_at", "code"}, "created_at"), sort_dir(req.dir))
//                .limit(35).offset(0);
//   Stmt i = Insert("settings").columns({"code", "value"}).values(code, value)
//                .suffix("ON CONFLICT DO NOTHING");
//   Stmt u = Update("settings").set("value", v).where("code = ?", code);
//   Stmt d = Delete("settings").where("code = ?", code);
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "component/codec.hpp"
#include "util/fields.hpp"

namespace cbt::component {

// PostgreSQL's limit of bound parameters in one statement.
inline constexpr std::size_t kMaxParams = 65535;

// A finished statement: text with $n placeholders and the values to bind.
struct Stmt {
  std::string sql;
  std::vector<Param> params;
  // Sent unnamed, never prepared on the session: a maintenance statement whose text is used once
  // (an ANALYZE of one table) would only crowd the session's prepared statements.
  bool once = false;
};

// A piece of statement text with `?` placeholders and its values.
struct Expr {
  std::string text;
  std::vector<Param> params;
};

class Select;

namespace detail {
// One argument of an expression: a bound value, or a piece of statement text with its own values.
using Arg = std::variant<Param, Expr>;
Arg make_arg(const Select& sub);  // a parenthesised sub-query
inline Arg make_arg(const Expr& sub) { return sub; }
template <class T>
Arg make_arg(const T& v) {
  return to_param(v);
}
// Replaces each `?` of text (outside quotes, not `??`) by the corresponding argument: a value keeps
// its `?`, an Expr is spliced in. Throws std::logic_error when the counts disagree.
Expr bind_expr(std::string_view text, std::vector<Arg> args);
}  // namespace detail

// An Expr from a text and its values: expr("COALESCE(?, name)", x).
template <class... A>
Expr expr(std::string_view text, const A&... args) {
  std::vector<detail::Arg> list;
  list.reserve(sizeof...(A));
  (list.push_back(detail::make_arg(args)), ...);
  return detail::bind_expr(text, std::move(list));
}

// A whole statement from text: sql("SELECT count(*) FROM soals WHERE banksoal_id = ?", id).
template <class... A>
Stmt sql(std::string_view text, const A&... args);

// `like` escaping: \ % _ get a backslash; use with ESCAPE '\'.
std::string esc_like(std::string_view s);
inline std::string like_contains(std::string_view s) { return "%" + esc_like(s) + "%"; }
inline std::string like_prefix(std::string_view s) { return esc_like(s) + "%"; }

// "ASC" for anything but a case-insensitive "desc".
std::string_view sort_dir(std::string_view requested);
// `requested` when it is one of `allowed`, else `fallback`.
std::string_view pick(std::string_view requested, std::initializer_list<std::string_view> allowed,
                      std::string_view fallback);

// Column names of a record's field table, in declared order (fields whose column is "" are not
// stored); with a prefix: "s.id", "s.code", ….
template <fields::Record T>
std::vector<std::string> columns(std::string_view prefix = {}) {
  std::vector<std::string> out;
  fields::for_each<T>([&](const auto& f) {
    if (f.column.empty()) return;
    std::string c;
    if (!prefix.empty()) {
      c.append(prefix);
      c += '.';
    }
    c.append(f.column);
    out.push_back(std::move(c));
  });
  return out;
}
// The column of T whose JSON key or column name is `requested` (an allow-list from the field
// table); nullopt when there is none.
template <fields::Record T>
std::optional<std::string_view> column_of(std::string_view requested) {
  std::optional<std::string_view> out;
  fields::for_each<T>([&](const auto& f) {
    if (!out && !f.column.empty() && (f.key == requested || f.column == requested)) out = f.column;
  });
  return out;
}

// ---------------------------------------------------------------- builders

class Select {
 public:
  Select() = default;
  explicit Select(std::vector<std::string> cols) : cols_(std::move(cols)) {}
  Select(std::initializer_list<std::string_view> cols) {
    for (auto c : cols) cols_.emplace_back(c);
  }

  Select& columns(const std::vector<std::string>& cols) {
    cols_.insert(cols_.end(), cols.begin(), cols.end());
    return *this;
  }
  // A column expression with values: column("COALESCE(x, ?) AS x", d).
  template <class... A>
  Select& column(std::string_view text, const A&... args) {
    col_exprs_.push_back({cols_.size(), expr(text, args...)});
    return *this;
  }
  Select& distinct() {
    distinct_ = true;
    return *this;
  }
  Select& from(std::string_view table) {
    from_ = std::string(table);
    return *this;
  }
  template <class... A>
  Select& from(std::string_view text, const A&... args) {
    from_expr_ = expr(text, args...);
    from_.clear();
    return *this;
  }
  // A whole join clause: join("JOIN banksoals b ON b.id = s.banksoal_id").
  template <class... A>
  Select& join(std::string_view clause, const A&... args) {
    joins_.push_back(expr(clause, args...));
    return *this;
  }
  // Conditions are ANDed; wrap ORs in parentheses yourself.
  template <class... A>
  Select& where(std::string_view cond, const A&... args) {
    where_.push_back(expr(cond, args...));
    return *this;
  }
  // column = ANY($n::<type>[]); an empty list matches nothing.
  template <class V>
  Select& where_in(std::string_view column, const std::vector<V>& values) {
    where_.push_back(in_expr(column, values, false));
    return *this;
  }
  template <class V>
  Select& where_not_in(std::string_view column, const std::vector<V>& values) {
    where_.push_back(in_expr(column, values, true));
    return *this;
  }
  Select& group_by(std::string_view text) {
    group_.emplace_back(text);
    return *this;
  }
  template <class... A>
  Select& having(std::string_view cond, const A&... args) {
    having_.push_back(expr(cond, args...));
    return *this;
  }
  // A fixed ORDER BY expression of the repository ("created_at ASC, id").
  Select& order_by(std::string_view text) {
    order_.emplace_back(text);
    return *this;
  }
  // column from an allow-list (pick/column_of) and a direction from sort_dir.
  Select& order_by(std::string_view column, std::string_view dir) {
    std::string o(column);
    o += ' ';
    o += sort_dir(dir);
    order_.push_back(std::move(o));
    return *this;
  }
  Select& limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }
  Select& offset(std::int64_t n) {
    offset_ = n;
    return *this;
  }
  // Text after everything else: "FOR UPDATE".
  Select& suffix(std::string_view text) {
    suffix_ = std::string(text);
    return *this;
  }

  Stmt build() const;
  operator Stmt() const { return build(); }  // NOLINT: runners take Stmt
  // The statement as an Expr with `?` placeholders, for splicing as a sub-query.
  Expr as_expr() const;

  template <class V>
  static Expr in_expr(std::string_view column, const std::vector<V>& values, bool negate) {
    Expr e;
    e.text = negate ? "NOT (" : "";
    e.text.append(column);
    e.text += " = ANY(?::";
    e.text.append(pg_array_type<V>());
    e.text += negate ? "))" : ")";
    e.params.push_back(pg_array(values));
    return e;
  }

 private:
  std::vector<std::string> cols_;
  std::vector<std::pair<std::size_t, Expr>> col_exprs_;  // inserted before cols_[index]
  bool distinct_ = false;
  std::string from_;
  std::optional<Expr> from_expr_;
  std::vector<Expr> joins_;
  std::vector<Expr> where_;
  std::vector<std::string> group_;
  std::vector<Expr> having_;
  std::vector<std::string> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  std::string suffix_;
};

class Insert {
 public:
  explicit Insert(std::string_view table) : table_(table) {}
  Insert& columns(const std::vector<std::string>& cols) {
    cols_ = cols;
    return *this;
  }
  Insert& columns(std::initializer_list<std::string_view> cols) {
    cols_.clear();
    for (auto c : cols) cols_.emplace_back(c);
    return *this;
  }
  // One row of values, in column order.
  template <class... A>
  Insert& values(const A&... vals) {
    std::vector<Param> row;
    row.reserve(sizeof...(A));
    (row.push_back(to_param(vals)), ...);
    return row_params(std::move(row));
  }
  Insert& row_params(std::vector<Param> row);
  // One row from a record's field table; the first record also sets the columns.
  template <fields::Record T>
  Insert& record(const T& rec) {
    if (cols_.empty()) cols_ = component::columns<T>();
    std::vector<Param> row;
    fields::for_each<T>([&](const auto& f) {
      if (!f.column.empty()) row.push_back(to_param(rec.*(f.ptr)));
    });
    return row_params(std::move(row));
  }
  template <fields::Record T>
  Insert& records(const std::vector<T>& recs) {
    for (const auto& r : recs) record(r);
    return *this;
  }
  // "ON CONFLICT DO NOTHING", "RETURNING id", …
  Insert& suffix(std::string_view text) {
    suffix_ = std::string(text);
    return *this;
  }
  std::size_t row_count() const { return rows_.size(); }

  // One statement; throws std::length_error beyond kMaxParams values (use chunks()).
  Stmt build() const;
  operator Stmt() const { return build(); }  // NOLINT
  // Statements of at most max_params values each (whole rows), for one transaction.
  std::vector<Stmt> chunks(std::size_t max_params = kMaxParams) const;

 private:
  std::string table_;
  std::vector<std::string> cols_;
  std::vector<std::vector<Param>> rows_;
  std::string suffix_;
};

class Update {
 public:
  explicit Update(std::string_view table) : table_(table) {}
  template <class V>
  Update& set(std::string_view column, const V& v) {
    Expr e{std::string(column) + " = ?", {to_param(v)}};
    sets_.push_back(std::move(e));
    return *this;
  }
  // set_expr("counter = counter + ?", 1)
  template <class... A>
  Update& set_expr(std::string_view text, const A&... args) {
    sets_.push_back(expr(text, args...));
    return *this;
  }
  // Every stored column of the record except those named in `skip` (typically the key).
  template <fields::Record T>
  Update& set_record(const T& rec, std::initializer_list<std::string_view> skip = {}) {
    fields::for_each<T>([&](const auto& f) {
      if (f.column.empty()) return;
      for (auto s : skip)
        if (s == f.column) return;
      set(f.column, rec.*(f.ptr));
    });
    return *this;
  }
  // Only the named stored columns of the record, as its field table maps them: a change that owns
  // a few columns writes those and leaves the rest to whoever else writes the row. Naming a column
  // the record does not store is a programming error.
  template <fields::Record T>
  Update& set_only(const T& rec, std::initializer_list<std::string_view> only) {
    std::size_t found = 0;
    fields::for_each<T>([&](const auto& f) {
      if (f.column.empty()) return;
      for (auto c : only)
        if (c == f.column) {
          set(f.column, rec.*(f.ptr));
          ++found;
          return;
        }
    });
    if (found != only.size()) throw std::logic_error("set_only: a named column is not stored by the record");
    return *this;
  }
  template <class... A>
  Update& from(std::string_view text, const A&... args) {
    from_ = expr(text, args...);
    return *this;
  }
  template <class... A>
  Update& where(std::string_view cond, const A&... args) {
    where_.push_back(expr(cond, args...));
    return *this;
  }
  template <class V>
  Update& where_in(std::string_view column, const std::vector<V>& values) {
    where_.push_back(Select::in_expr(column, values, false));
    return *this;
  }
  Update& suffix(std::string_view text) {
    suffix_ = std::string(text);
    return *this;
  }
  Stmt build() const;
  operator Stmt() const { return build(); }  // NOLINT

 private:
  std::string table_;
  std::vector<Expr> sets_;
  std::optional<Expr> from_;
  std::vector<Expr> where_;
  std::string suffix_;
};

class Delete {
 public:
  explicit Delete(std::string_view table) : table_(table) {}
  template <class... A>
  Delete& where(std::string_view cond, const A&... args) {
    where_.push_back(expr(cond, args...));
    return *this;
  }
  template <class V>
  Delete& where_in(std::string_view column, const std::vector<V>& values) {
    where_.push_back(Select::in_expr(column, values, false));
    return *this;
  }
  template <class V>
  Delete& where_not_in(std::string_view column, const std::vector<V>& values) {
    where_.push_back(Select::in_expr(column, values, true));
    return *this;
  }
  Delete& suffix(std::string_view text) {
    suffix_ = std::string(text);
    return *this;
  }
  Stmt build() const;
  operator Stmt() const { return build(); }  // NOLINT

 private:
  std::string table_;
  std::vector<Expr> where_;
  std::string suffix_;
};

// Finishes an Expr as a statement (numbers its placeholders).
Stmt finish(const Expr& e);

template <class... A>
Stmt sql(std::string_view text, const A&... args) {
  return finish(expr(text, args...));
}

}  // namespace cbt::component
